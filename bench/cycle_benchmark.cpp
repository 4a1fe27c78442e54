// Time and heap allocations of one synchronisation cycle against the instant
// in-memory platform, by number of streams and number of prune passes.
#include <cstdio>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <glib-object.h>

#include "allocation_counter.h"
#include "instant_platform.h"
#include "stream_handles.h"
#include "synchronization_cycle.h"

namespace {

// Every stream but the last lags behind: cycle c finds the last stream at
// T = c * (passes + 1) + passes and the others at T - passes, so each of the
// passes gives back n - 1 frames and fetches newer ones until all reach T.
std::uint64_t fetches_per_cycle(std::uint64_t streams, std::uint64_t prune_passes) {
  return streams + prune_passes * (streams - 1);
}

// The heap allocations the cycle's own containers need: the copy of the
// stream list, the wait list, and one map node for every frame it stores.
std::uint64_t expected_allocations(std::uint64_t streams, std::uint64_t prune_passes) {
  return 2 + fetches_per_cycle(streams, prune_passes);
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

  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["expected"] = static_cast<double>(expected_allocations(count, passes));
  state.counters["fetches"] = static_cast<double>(fetches_per_cycle(count, passes));
}

void stream_and_pass_counts(benchmark::internal::Benchmark *benchmark) {
  benchmark->ArgNames({"streams", "passes"});
  for (int streams : {1, 3, 8, 32, 128}) {
    for (int passes : {0, 1, 3}) {
      // A single stream always holds the highest timestamp: it is never pruned.
      if (streams == 1 && passes > 0)
        continue;
      benchmark->Args({streams, passes});
    }
  }
}

}  // namespace

BENCHMARK(cycle)->Apply(stream_and_pass_counts);

int main(int argc, char **argv) {
  if (!allocation_counting_works()) {
    std::fputs("cycle_benchmark: the counting allocator is not in use; allocation figures would be wrong\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
