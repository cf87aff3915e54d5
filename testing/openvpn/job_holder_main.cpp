// A stand-in for the service in the job tests: starts the program named by
// its first argument inside a job (working directory: the program's folder,
// output to the second argument), says "started" on standard output and
// then waits to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/job/job.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 2;
  auto job = norvale::platform::job::Job::Start(
      {.path = argv[1],
       .args = {"--config", "none"},
       .working_dir = std::filesystem::path(argv[1]).parent_path().string(),
       .output_fd = out},
      [](const norvale::Error&) {});
  if (!job.ok()) {
    std::fprintf(stderr, "%s\n", job.error().text().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
