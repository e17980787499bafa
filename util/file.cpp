/*
 * Holds File's move assignment and its error builders, which both platforms' File methods share.
 */
#include "util/file.hpp"

#include "util/syserror.hpp"

namespace fs {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();  // as the destructor
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    op_ = std::move(other.op_);
  }
  return *this;
}

util::Error File::fail(std::string_view op, int err) const { return fail(op, util::ErrnoText(err)); }

util::Error File::fail(std::string_view op, std::string_view reason) const {
  // An empty op_ lets the failed call name the error; otherwise op_ speaks for every failure.
  return util::SystemError(op_.empty() ? op : std::string_view(op_), path_, reason);
}

}  // namespace fs
