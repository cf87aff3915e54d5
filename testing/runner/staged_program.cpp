/*
 * Builds the staged copy in the constructor: a fresh folder opened to other users, then the
 * program, then its companions with wider permissions. A reported failure stores its text and
 * returns early, so the object still exists and its destructor removes the partial copy. path()
 * can be set even then, so callers check ok() first.
 */
#include "testing/runner/staged_program.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace norvale::testing {

namespace fs = std::filesystem;

StagedProgram::StagedProgram(const std::string& program, const std::vector<std::string>& beside) {
  char tmpl[] = "/tmp/norvale-staged-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "cannot create a staging folder under /tmp";
    return;
  }
  // Set only once the folder exists; an empty value tells the destructor there is nothing to
  // remove.
  dir_ = tmpl;
  // mkdtemp makes it 0700; the other user must enter it and run what is inside.
  if (::chmod(dir_.c_str(), 0755) != 0) {
    error_ = "cannot open the staging folder " + dir_ + " to other users";
    return;
  }
  std::error_code ec;
  path_ = (fs::path(dir_) / fs::path(program).filename()).string();
  fs::copy_file(program, path_, ec);
  if (ec || ::chmod(path_.c_str(), 0755) != 0) {
    error_ = "cannot stage " + program + ": " + (ec ? ec.message() : std::string("chmod failed"));
    return;
  }
  for (const std::string& item : beside) {
    const fs::path to = fs::path(dir_) / fs::path(item).filename();
    fs::copy(item, to, fs::copy_options::recursive, ec);
    if (ec) {
      error_ = "cannot stage " + item + ": " + ec.message();
      return;
    }
    for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Adding bits keeps the owner's: a 0600 file becomes 0644, and a 0700 folder becomes 0755
      // with the search bits below.
      fs::permissions(it->path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add, ec);
      if (it->is_directory()) {
        fs::permissions(it->path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
      }
    }
    fs::permissions(to, fs::perms::group_read | fs::perms::others_read |
                        (fs::is_directory(to) ? fs::perms::group_exec | fs::perms::others_exec : fs::perms::none),
                    fs::perm_options::add, ec);
    if (ec) {
      error_ = "cannot open " + to.string() + " to other users: " + ec.message();
      return;
    }
  }
}

StagedProgram::~StagedProgram() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

}  // namespace norvale::testing
