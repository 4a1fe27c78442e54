// Time and heap allocations of one synchronisation cycle against the instant
// in-memory platform, by number of streams and number of prune passes, with
// the time spent in poll() apart.
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <glib-object.h>

#include "allocation_counter.h"
#include "instant_platform.h"
#include "stream_handles.h"
#include "synchronization_cycle.h"
#include "timed_poll.h"

namespace {

// Every stream but the last lags behind: cycle c finds the last stream at
// T = c * (passes + 1) + passes and the others at T - passes, so each of the
// passes gives back n - 1 frames and fetches newer ones until all reach T.
std::uint64_t fetches_per_cycle(std::uint64_t streams, std::uint64_t prune_passes) {
  return streams + prune_passes * (streams - 1);
}

StreamList make_streams(std::size_t count, guint64 prune_passes) {
  StreamList streams;
  for (std::size_t i = 0; i < count; ++i) {
    ZylStream *stream = zyl_stream_new(zyl_map_new(), nullptr, nullptr);
    zyl_stream_start(stream, nullptr);
    const bool leader = i + 1 == count;
    if (leader)
      instant_stream_pace(stream, 1 + prune_passes, prune_passes + 1);
    else
      instant_stream_pace(stream, 1, 1);
    streams.push_back(stream);
  }
  return streams;
}

// What main does with a cycle's result, without the printing.
void give_back(FrameSet &frames) {
  for (auto &[stream, frame] : frames)
    give_back_frame(stream, &frame, nullptr);
}

void cycle(benchmark::State &state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto passes = static_cast<guint64>(state.range(1));
  StreamList streams = make_streams(count, passes);

  // The first cycle pays for one-time set-up (type registration and the like).
  FrameSet warm_up = collect_synchronized_frames(streams, nullptr);
  give_back(warm_up);
  warm_up.clear();
  guint64 fetched_before = 0;
  for (ZylStream *stream : streams)
    fetched_before += instant_stream_counts(stream).fetched;

  std::uint64_t allocations = 0;
  bool all_equal = true;
  const std::int64_t poll_before = polled_ns();
  const double clock_ns = clock_read_ns();
  const std::int64_t start = now_ns();
  for (auto _ : state) {
    const std::uint64_t before = allocation_count();
    FrameSet frames = collect_synchronized_frames(streams, nullptr);
    allocations += allocation_count() - before;
    const guint64 first = zyl_frame_get_timestamp(frames.begin()->second);
    for (const auto &entry : frames)
      all_equal = all_equal && zyl_frame_get_timestamp(entry.second) == first;
    all_equal = all_equal && frames.size() == count;
    give_back(frames);
    benchmark::DoNotOptimize(frames);
  }
  const std::int64_t elapsed = now_ns() - start;
  const std::int64_t polled = polled_ns() - poll_before;

  guint64 fetched = 0;
  bool balanced = true;
  for (ZylStream *stream : streams) {
    const InstantStreamCounts counts = instant_stream_counts(stream);
    fetched += counts.fetched;
    balanced = balanced && counts.fetched == counts.given_back && counts.refused == 0;
  }
  release_streams(streams);

  const auto cycles = static_cast<std::uint64_t>(state.iterations());
  if (!all_equal)
    state.SkipWithError("a cycle returned frames with different timestamps");
  else if (!balanced)
    state.SkipWithError("a buffer was not given back, or given back twice");
  else if (fetched - fetched_before != cycles * fetches_per_cycle(count, passes))
    state.SkipWithError("the arrivals did not take the intended number of prune passes");

  // Per cycle; the cycle's own time leaves out its waits and the clock reads
  // that time them (two per wait: one falls inside the span, one outside).
  const double per_cycle = 1.0 / static_cast<double>(cycles);
  const double waits = static_cast<double>(passes + 1);
  const double poll_per_cycle = static_cast<double>(polled) * per_cycle - waits * clock_ns / 2;
  const double own_per_cycle = static_cast<double>(elapsed) * per_cycle - poll_per_cycle - waits * 2 * clock_ns;
  state.counters["allocs"] = static_cast<double>(allocations) * per_cycle;
  state.counters["fetches"] = static_cast<double>(fetches_per_cycle(count, passes));
  state.counters["poll_ns"] = poll_per_cycle;
  state.counters["own_ns"] = own_per_cycle;
  state.counters["own_ns_per_stream"] = own_per_cycle / static_cast<double>(count);
}

void stream_and_pass_counts(benchmark::internal::Benchmark *benchmark) {
  benchmark->ArgNames({"streams", "passes"});
  // The streams from 1 to 2048 in one wait each; prune passes on 3 and 32.
  for (int streams = 1; streams <= 2048; streams *= 2)
    benchmark->Args({streams, 0});
  benchmark->Args({3, 0});
  for (int streams : {3, 32}) {
    for (int passes : {1, 3})
      benchmark->Args({streams, passes});
  }
}

}  // namespace

BENCHMARK(cycle)->Apply(stream_and_pass_counts);

// The same cycles for a fixed number of them, two lengths apart: allocations
// that grow with the run would show as a higher count per cycle in the longer.
void fixed_lengths(benchmark::internal::Benchmark *benchmark) {
  benchmark->ArgNames({"streams", "passes"});
  for (int streams : {3, 32}) {
    for (int passes : {0, 1})
      benchmark->Args({streams, passes});
  }
}
// A function of its own for the name: Benchmark::Name came with Google
// Benchmark 1.6, and Debian 11 has 1.5.
void allocations(benchmark::State &state) { cycle(state); }
BENCHMARK(allocations)->Apply(fixed_lengths)->Iterations(1000)->Repetitions(1);
BENCHMARK(allocations)->Apply(fixed_lengths)->Iterations(10000)->Repetitions(1);

int main(int argc, char **argv) {
  if (!allocation_counting_works()) {
    std::fputs("cycle_benchmark: the counting allocator is not in use; allocation figures would be wrong\n", stderr);
    return 1;
  }
  // A descriptor per stream: 2048 streams need more than the usual 1024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
#if QUORLIN_BENCHMARK_HAS_SHUTDOWN
  benchmark::Shutdown();
#endif
  return 0;
}
