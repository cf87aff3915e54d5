#include "internal/logfile/run_log.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "base/sync.h"

namespace norvale::logfile {

void UseRunLog(std::shared_ptr<Writer> writer) {
  SetLogOutput([w = std::move(writer)](std::string_view line) { (void)w->Write(line); }, LogZone::kUtc);
}

bool CloseRunLog(std::shared_ptr<Writer> writer, const Error& final_error, Clock& clock, Duration limit) {
  if (final_error) LogLine(final_error.text());
  // The task and this function own the done event jointly, so an abandoned task
  // never touches anything that went away with the caller.
  auto done = std::make_shared<Event>();
  std::thread task([writer = std::move(writer), done] {
    ResetLogOutput();
    (void)writer->Close();
    done->Set();
  });
  if (done->WaitFor(clock, limit)) {
    task.join();  // the task has nothing left to do but return
    return true;
  }
  task.detach();
  return false;
}

}  // namespace norvale::logfile
