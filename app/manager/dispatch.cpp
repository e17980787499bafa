#include "app/manager/manager.hpp"

namespace manager {

std::vector<DispatchRow> DispatchTable() {
  return {};
}

}  // namespace manager
