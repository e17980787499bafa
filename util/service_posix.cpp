// No service manager is driven from here on this platform yet: the agent runs in the
// foreground until interrupted, and the service commands say plainly that they are unavailable.
#include "util/interrupt.hpp"
#include "util/service.hpp"

namespace service {
namespace {
util::Status unavailable(const char* word) {
  return util::Fail(std::string("service command \"") + word +
                    "\" is not available on this platform: run the agent in the foreground instead");
}
}  // namespace

util::Status Run(const Definition&, const Hook& start, const Hook& stop) {
  TRY(start());
  interrupt::Wait();
  return stop();
}

util::Status Install(const Definition&) { return unavailable("install"); }
util::Status Uninstall(const Definition&) { return unavailable("uninstall"); }
util::Status Start(const Definition&) { return unavailable("start"); }
util::Status Stop(const Definition&) { return unavailable("stop"); }

}  // namespace service
