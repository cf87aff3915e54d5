// norvale-service: the VPN service program. Without arguments it runs as the
// service the service manager started; with "--console" in the foreground;
// otherwise it runs one of the installer's verbs.
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/service/attribution.h"
#include "internal/service/run/verbs.h"
#include "platform/fs/root.h"
#include "platform/programs/program_files.h"

int main(int argc, char** argv) {
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  if (argc > 1) args.emplace_back(argv[1]);
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);

  norvale::service::RunEnv env;
  norvale::service::attributionVerbs attribution_verbs;
  env.reports = &attribution_verbs;
  auto program = norvale::platform::OwnProgramPath();
  if (program.ok()) env.program_path = *program;
  auto root = norvale::platform::PlatformRoot();
  if (root.ok()) {
    env.root = *root;
    // The machine's parts, with the attribution host on the library.
    env.parts = [root = *root] {
      norvale::service::ServeParts parts = norvale::service::MachineParts(root);
      parts.new_attribution = [](const norvale::store::Store& store) { return norvale::service::newAttribution(store); };
      return parts;
    };
  } else {
    env.root_error = root.error();
  }
  norvale::Error err = norvale::service::run(args, env);
  if (env.abandoned) {
    std::fflush(nullptr);
    _exit(err ? 1 : 0);
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
