// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the fuzz target without libFuzzer: random inputs from a seed, for a
// number of runs or of seconds, whichever ends first. The same seed gives the
// same inputs, so a failure can be replayed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  long long runs = -1;
  double seconds = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seed"))
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs"))
      runs = std::strtoll(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "usage: %s [--seed N] [--runs N] [--seconds S]\n", argv[0]);
      return 64;
    }
  }
  if (runs < 0 && seconds < 0) runs = 10000;
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> input;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  long long done = 0;
  for (; (runs < 0 || done < runs) && (seconds < 0 || elapsed() < seconds); ++done) {
    input.resize(random() % 96);
    for (auto& b : input) b = static_cast<std::uint8_t>(random());
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%lld inputs in %.1f s from seed %llu\n", done, elapsed(), static_cast<unsigned long long>(seed));
  return 0;
}
