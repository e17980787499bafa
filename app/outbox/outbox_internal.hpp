// Inside the outbox module (and its tests).
#pragma once

#include <cstddef>

#include "app/outbox/outbox.hpp"

namespace outbox {

// Return how many reports `box` keeps.
std::size_t Count(const Outbox& box);

}  // namespace outbox
