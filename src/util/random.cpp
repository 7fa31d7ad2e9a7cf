/*
 * Draws random strings from one generator that all threads share.
 */
#include "util/random.h"

#include <mutex>
#include <random>
#include <string_view>

namespace quarnctl::util {

std::string RandomString(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out(n, ' ');
  // Every draw changes the generator's state, so the lock is held for the whole loop; `pick` and
  // `out` are local.
  std::lock_guard lock(mutex);
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

}  // namespace quarnctl::util
