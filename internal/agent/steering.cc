/*
 * Passes texts from sending threads to whoever drains them, through a vector and a one-way flag
 * that the same mutex guards.
 */
#include "internal/agent/steering.h"

#include <utility>

#include "platform/text.h"

namespace agent {

bool SteeringQueue::Add(std::string_view text) {
  std::string trimmed(platform::TrimSpace(text));
  if (trimmed.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  items_.push_back(std::move(trimmed));
  return true;
}

std::vector<std::string> SteeringQueue::Drain() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(items_);
  return out;
}

bool SteeringQueue::CloseIfEmpty() {
  std::lock_guard<std::mutex> lock(mu_);
  // The test and the close share one lock, so no Add can slip a text in between them and leave it
  // stranded.
  if (!items_.empty()) return false;
  closed_ = true;
  return true;
}

void SteeringQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

}  // namespace agent
