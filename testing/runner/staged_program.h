// A copy of a build-tree program in a folder of its own under /tmp that every
// user may enter, for tests that start the program as another user: the build
// tree may sit under a folder only root can enter (a root home is 0700), where
// that user could not reach the program itself. The folder is removed with the
// object.
#pragma once

#include <string>
#include <vector>

namespace norvale::testing {

class StagedProgram {
 public:
  // Copies `program` and, beside it, each of `beside` (files or folders named by
  // their path in the build tree, copied under their own names). On failure
  // ok() is false and error() says why.
  explicit StagedProgram(const std::string& program, const std::vector<std::string>& beside = {});
  ~StagedProgram();
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The staged program's path.
  const std::string& path() const { return path_; }
  // The folder that holds it.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
  std::string error_;
};

}  // namespace norvale::testing
