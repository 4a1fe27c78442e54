// The readers on recordings of several processes, a part each (FILE,
// FILE.2, ...), and on parts that are not what the recorder writes: each
// row a set of files, and what the summary, the check and the picture must
// say of them, a screenful whatever the number of parts.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_commands.h"
#include "scratch_folder.h"

namespace {

enum class Kind { text, folder, fifo, link_loop };

struct PartFile {
  int number;  // 1 for FILE itself
  Kind kind;
  std::string text;
};

// A part of quorlin's run: its process line and program, three streams that
// share their timestamps, and how it ended.
std::string part_text(int number, const std::string &program,
                      const std::string &ending = "sigint wait after get_fd 9\nexit 0\nend\n") {
  return "recording\nprocess " + std::to_string(number) + " pid " + std::to_string(4000 + number) + "\nprogram " +
         program + "\nmode scripted\nstream 0 100@c29 200@c50\nstream 1 100@c29 200@c50\nstream 2 100@c29 200@c50\n" +
         ending;
}

struct Said {
  int status = -1;
  std::string out;
  std::string err;
};

struct Expected {
  int status;
  std::vector<std::string> out;  // lines, or parts of lines, it must hold
  std::string err;               // a part of its standard error; empty: none
};

struct Row {
  const char *name;
  std::vector<PartFile> files;
  Expected summary;
  Expected check;
  int plot_status;
  std::size_t groups;          // parts drawn; 0: a picture of one part, not of groups
  std::string plot_text = "";  // a text the picture must hold
};

Said run(int (*command)(const std::string &, std::ostream &, std::ostream &), const std::string &path) {
  std::ostringstream out;
  std::ostringstream err;
  Said said;
  said.status = command(path, out, err);
  said.out = out.str();
  said.err = err.str();
  return said;
}

void expect(const Said &said, const Expected &expected, const std::string &folder, const char *what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(said.status, expected.status) << said.out << said.err;
  for (std::string line : expected.out) {
    // "FOLDER" stands for the scratch folder, whose name is not known before.
    for (std::size_t at = line.find("FOLDER"); at != std::string::npos; at = line.find("FOLDER"))
      line.replace(at, 6, folder);
    EXPECT_NE(said.out.find(line), std::string::npos) << "no '" << line << "' in:\n" << said.out;
  }
  if (expected.err.empty())
    EXPECT_EQ(said.err, "");
  else
    EXPECT_NE(said.err.find(expected.err), std::string::npos) << said.err;
  // Nothing from the files reaches the terminal raw.
  EXPECT_EQ(said.out.find('\x1b'), std::string::npos) << said.out;
  EXPECT_EQ(said.err.find('\x1b'), std::string::npos) << said.err;
  EXPECT_LE(std::count(said.out.begin(), said.out.end(), '\n'), 60) << said.out;
}

std::vector<Row> rows() {
  const std::string quorlin = "/usr/bin/quorlin";
  std::vector<Row> rows = {
      {"two processes, each its part",
       {{1, Kind::text, part_text(1, quorlin)}, {2, Kind::text, part_text(2, "/usr/bin/other")}},
       {0,
        {"2 parts, a process each",
         "part 2: FOLDER/run.2: process 2 pid 4002, program /usr/bin/other; ended: the process exited with status 0\n",
         "part 1: FOLDER/run, in full:\n", "process: 1 pid 4001\n"},
        ""},
       {3,
        {"part 1 (FOLDER/run, pid 4001, program /usr/bin/quorlin): the replay ends: quorlin prints 2 lines and fails",
         "part 2 (FOLDER/run.2, pid 4002, program /usr/bin/other): the replay cannot be judged: it is a recording of "
         "/usr/bin/other. The check follows quorlin's cycle"},
        ""},
       0,
       2},
      {"a forked child's part replays only within its parent's",
       {{1, Kind::text, part_text(1, quorlin)},
        {2, Kind::text,
         "recording\nprocess 2 pid 4002\nforked from 1 c12\nprogram /usr/bin/quorlin\nmode scripted\n"
         "stream 0 100@c13\nexit 0\nend\n"}},
       {0,
        {"part 2: FOLDER/run.2: process 2 pid 4002, program /usr/bin/quorlin, forked from part 1 after call 12; "},
        ""},
       {3,
        {"part 2 (FOLDER/run.2, pid 4002, program /usr/bin/quorlin): the replay cannot be judged: this part began in a "
         "process forked after call 12 of part 1, and replays only within that part's replay"},
        ""},
       0,
       2},
      {"a part that is a folder is refused as the camera refuses it",
       {{1, Kind::text, part_text(1, quorlin)}, {2, Kind::folder, ""}},
       {1,
        {"part 1: FOLDER/run: process 1 pid 4001", "part 2: FOLDER/run.2, the worst, in full:\n"},
        "run.2: not a regular file\n"},
       {1, {"part 2 (FOLDER/run.2): the camera refuses it"}, "run.2: not a regular file\n"},
       1,
       1},
      {"a part that is a FIFO is refused at once",
       {{1, Kind::text, part_text(1, quorlin)}, {2, Kind::fifo, ""}},
       {1,
        {"part 1: FOLDER/run: process 1 pid 4001", "part 2: FOLDER/run.2, the worst, in full:\n"},
        "run.2: not a regular file\n"},
       {1, {"part 2 (FOLDER/run.2): the camera refuses it"}, "run.2: not a regular file\n"},
       1,
       1},
      {"a part that is a symbolic link to itself is refused",
       {{1, Kind::text, part_text(1, quorlin)}, {2, Kind::link_loop, ""}},
       {1, {"part 2: FOLDER/run.2, the worst, in full:\n"}, "run.2: cannot read scenario file: "},
       {1, {"part 2 (FOLDER/run.2): the camera refuses it"}, "run.2: cannot read scenario file: "},
       1,
       1},
      {"a part removed while a later one is there is said to be missing",
       {{1, Kind::text, part_text(1, quorlin)}, {3, Kind::text, part_text(3, quorlin)}},
       {1,
        {"missing: part 2 (FOLDER/run.2): removed, though a later part is there", "part 3: FOLDER/run.3: process 3 "},
        "run.2: missing, though a later part of the recording is there"},
       {1,
        {"missing: part 2 (FOLDER/run.2)",
         "part 3 (FOLDER/run.3, pid 4003, program /usr/bin/quorlin): the replay ends"},
        "run.2: missing, though a later part of the recording is there"},
       1,
       2},
      {"control characters in a program's name reach no terminal",
       {{1, Kind::text, part_text(1, "/tmp/\x1b[2Jevil")}, {2, Kind::text, part_text(2, quorlin)}},
       {0, {"program: /tmp/\\x1b[2Jevil\n"}, ""},
       {3, {"it is a recording of /tmp/\\x1b[2Jevil. "}, ""},
       0,
       2,
       "run: process 1 pid 4001, program /tmp/\\x1b[2Jevil</text>"},
      {"a part copied from another says whose it is",
       {{1, Kind::text, part_text(1, quorlin)}, {2, Kind::text, part_text(5, quorlin)}},
       {0, {"part 2: FOLDER/run.2: process 5 pid 4005, program /usr/bin/quorlin (its process line says part 5); "}, ""},
       {0, {"part 2 (FOLDER/run.2, pid 4005, program /usr/bin/quorlin): the replay ends"}, ""},
       0,
       2},
      {"a part with a bad line: the camera's message, escaped",
       {{1, Kind::text, part_text(1, quorlin)}, {2, Kind::text, "recording\nmode scripted\n\x1b[2J 1\n"}},
       {1, {"part 2: FOLDER/run.2, the worst, in full:\n"}, "run.2:3: unknown word '\\x1b[2J'\n"},
       {1, {"part 2 (FOLDER/run.2): the camera refuses it"}, "run.2:3: unknown word '\\x1b[2J'\n"},
       1,
       1},
      {"a program that reset the camera: the camera refuses the recording",
       {{1, Kind::text, part_text(1, quorlin, "reset c40\nexit 0\nend\n")}},
       {1, {"reset: after call 40\n"}, "run:8: the recorded program reset the virtual camera after call 40"},
       {1, {}, "run:8: the recorded program reset the virtual camera after call 40: the recording no longer applies"},
       1,
       0},
      {"a process that ran another program cannot be judged",
       {{1, Kind::text, part_text(1, quorlin, "exec /usr/bin/other\nexit 0\nend\n")}},
       {0, {"process: 1 pid 4001\n", "exec: /usr/bin/other\n"}, ""},
       {3, {"the replay cannot be judged: its process ran another program part way (exec)"}, ""},
       0,
       0},
      {"another way of waiting cannot be judged",
       {{1, Kind::text, "recording\nmode scripted\nwait select c8 0.1 0.2\nstream 0 100@c8\nend\n"}},
       {0, {"waits: 1, median 100.000 ms"}, ""},
       {3, {"the replay cannot be judged: it waits with select. "}, ""},
       0,
       0},
  };
  // Hundreds of parts: the first and the worst (one was killed) are told,
  // the rest counted.
  Row many{"hundreds of parts fit a screen, the worst named",
           {{1, Kind::text, part_text(1, quorlin)}},
           {0,
            {"300 parts, a process each", "part 157: FOLDER/run.157, the worst, in full:\n", "no end recorded",
             "and 295 more parts not shown (299 of all the parts exited with status 0 and nothing failed)"},
            ""},
           {1,
            {"part 157 (FOLDER/run.157, pid 4157, program /usr/bin/quorlin): the replay hangs",
             "and 296 more parts (of all the parts, 1 hang, 0 refused, 0 not judged, 299 end)"},
            ""},
           0,
           4};
  for (int number = 2; number <= 300; ++number)
    many.files.push_back(
        {number, Kind::text, number == 157 ? part_text(number, quorlin, "") : part_text(number, quorlin)});
  rows.push_back(many);
  return rows;
}

void make(const std::string &path, const PartFile &file) {
  switch (file.kind) {
  case Kind::text:
    std::ofstream(path, std::ios::binary) << file.text;
    break;
  case Kind::folder:
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    break;
  case Kind::fifo:
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    break;
  case Kind::link_loop:
    ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0) << path;
    break;
  }
}

std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

TEST(RecordingParts, EachPartIsReadAndSaidWhoseItIs) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    ScratchFolder folder;
    const std::string path = folder.path() + "/run";
    for (const PartFile &file : row.files)
      make(file.number == 1 ? path : path + "." + std::to_string(file.number), file);
    expect(run(summarise_recording, path), row.summary, folder.path(), "summary");
    expect(run(check_recording, path), row.check, folder.path(), "check");
    const Said plot = run(plot_recording, path);
    EXPECT_EQ(plot.status, row.plot_status) << plot.err;
    EXPECT_EQ(count_of(plot.out, "<g class=\"part\""), row.groups);
    // A single part the camera refuses is not drawn; anything drawn is one picture.
    if (row.plot_status == 0 || row.groups > 0) {
      EXPECT_EQ(plot.out.rfind("<?xml", 0), 0u) << plot.out.substr(0, 200);
      EXPECT_EQ(count_of(plot.out, "</svg>"), 1u);
    } else {
      EXPECT_EQ(plot.out, "");
    }
    // Escaped once: for the terminal's sake, then for XML's.
    EXPECT_EQ(plot.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(plot.out.find("\\\\"), std::string::npos) << plot.out;
    EXPECT_NE(plot.out.find(row.plot_text), std::string::npos) << plot.out.substr(0, 600);
  }
}

}  // namespace
