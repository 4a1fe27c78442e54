// The recorder's numbers and times as a recording spells them, at the
// lengths where its digit loops change step (one digit, two, eight, nine,
// sixteen, the largest), against the C library's printf.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "../library/record_line.h"

namespace {

const std::uint64_t edges[] = {0,
                               9,
                               10,
                               99,
                               100,
                               12345678,
                               99999999,
                               100000000,
                               999999999,
                               1000000000,
                               1033333333,
                               9999999999999999,
                               10000000000000000,
                               UINT64_MAX / 10,
                               UINT64_MAX};

std::string line_text(const RecordLine &line) { return std::string(line.data(), line.size()); }

TEST(RecordLine, NumbersAndTimesReadAsPrintfWritesThem) {
  for (const std::uint64_t value : edges) {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRIu64, value);
    char time[48];
    std::snprintf(time, sizeof time, "%" PRIu64 ".%09" PRIu64, value / 1000000000, value % 1000000000);
    RecordLine line;
    line.number(value);
    EXPECT_EQ(line_text(line), number);
    line.clear();
    line.seconds(value);
    EXPECT_EQ(line_text(line), time);
    // The same words written piece by piece, after text of the line's own.
    RecordLine pieces;
    Pieces writer = pieces.short_pieces();
    writer.text("n ").number(value).text(" t ").seconds(value);
    pieces.written_to(writer);
    EXPECT_EQ(line_text(pieces), std::string("n ") + number + " t " + time);
  }
}

TEST(RecordLine, SignedNumbersKeepTheirSign) {
  const std::int64_t values[] = {0, -1, 42, -42, INT64_MIN, INT64_MAX};
  for (const std::int64_t value : values) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%" PRId64, value);
    RecordLine line;
    line.signed_number(value);
    EXPECT_EQ(line_text(line), expected);
  }
}

}  // namespace
