/*
 * Writes packages into temporary folders and reads them back, through the library's own archive
 * reader and through Python's zipfile as an independent check. The cases cover order and content
 * of mixed parts, a part too large for 32-bit sizes, and a disk that fills up at two different
 * stages.
 */
#include "xlsx/package_writer.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/command.h"
#include "testsupport/full_disk.h"
#include "testsupport/missing_peer.h"
#include "testsupport/temp_dir.h"
#include "xlsx/internal/archive.h"

namespace xlsx {
namespace {

using testsupport::read_file;
using testsupport::TempDir;

// XML-like text with repeats near and far, as sheets have.
std::string rows(std::size_t count, unsigned seed) {
  // The same seed gives the same text in each run, so sizes and compression don't vary.
  std::mt19937 random(seed);
  std::string text;
  for (std::size_t r = 1; r <= count; ++r) {
    text += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" +
            std::to_string(random() % 100000) + "</v></c></row>";
  }
  return text;
}

std::string part_of(const std::string& path, const std::string& name) {
  auto archive = detail::Archive::open(path);
  // EXPECT rather than ASSERT, as a function that returns a value can't use the latter.
  EXPECT_TRUE(archive) << archive.error().message;
  auto stream = archive->stream(name, std::uint64_t{1} << 40);
  EXPECT_TRUE(stream) << stream.error().message;
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    auto n = stream->read(buffer, sizeof buffer);
    EXPECT_TRUE(n) << n.error().message;
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

TEST(PackageWriter, StreamedPartsReadBackWholeWithTheirHeadsFirst) {
  TempDir dir;
  const auto path = dir.file("book.zip");
  struct Streamed {
    std::string name;
    std::string head;
    std::vector<std::string> pieces;  // as written, each followed by `written`
  };
  const std::string big = rows(400000, 1);  // about 18 MB: many pieces
  // One part spans many pieces, one has a head and no text, and one has text and an empty head.
  const std::vector<Streamed> streamed = {
      {"a/big.xml", "<head dimension=\"A1:A400000\">", {big.substr(0, 5000000), big.substr(5000000), "</head>"}},
      {"a/empty.xml", "<empty/>", {}},
      {"a/small.xml", "", {"tiny"}},
  };
  PackageWriter package(path);
  package.add_part("[Content_Types].xml", "<Types/>");
  for (const auto& part : streamed) {
    ASSERT_TRUE(package.begin_part(part.name));
    for (const auto& piece : part.pieces) {
      // Written in slices, as rows come.
      for (std::size_t at = 0; at < piece.size(); at += 100000) {
        package.text() += piece.substr(at, 100000);
        // Slices of 100000 bytes reach the piece size of 524288 with the sixth, so at first five
        // calls do nothing and the next hands on 600000 bytes.
        ASSERT_TRUE(package.written());
      }
    }
    ASSERT_TRUE(package.end_part(part.head));
  }
  package.add_part("z/last.xml", "<last/>");
  ASSERT_TRUE(package.save());

  EXPECT_EQ(part_of(path, "[Content_Types].xml"), "<Types/>");
  EXPECT_EQ(part_of(path, "z/last.xml"), "<last/>");
  for (const auto& part : streamed) {
    std::string whole = part.head;
    for (const auto& piece : part.pieces) whole += piece;
    // Compared inside EXPECT_TRUE so that a failure prints the part's name and not megabytes of
    // text.
    EXPECT_TRUE(part_of(path, part.name) == whole) << part.name;
  }
  // Python's zipfile checks every CRC and lists the entries in order.
  auto listed = testsupport::run_command(
      "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
      "assert z.testzip() is None; print(\" \".join(z.namelist()))' '" + path + "'");
  EXPECT_EQ(listed.status, 0) << listed.out;
  // The parts must be listed as they were added, whole and streamed ones mixed; the newline comes
  // from print.
  EXPECT_EQ(listed.out, "[Content_Types].xml a/big.xml a/empty.xml a/small.xml z/last.xml\n");
  // Nothing but the package is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1);
}

TEST(PackageWriter, APartPast4GiBGetsZip64Fields) {
  TempDir dir;
  const auto path = dir.file("large.zip");
  const std::string row = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>the same text</t></is></c></row>";
  std::string piece;
  while (piece.size() < (std::size_t{1} << 20)) piece += row;
  // 9 << 29 is 4831838208 bytes, and the 1 makes up for the division rounding down. Only the plain
  // size passes 4 GiB: the same row over and over deflates to very little, so the test needs
  // little disk space.
  const std::uint64_t pieces = (std::uint64_t{9} << 29) / piece.size() + 1;  // past 4.5 GiB
  PackageWriter package(path);
  ASSERT_TRUE(package.begin_part("big.xml"));
  for (std::uint64_t i = 0; i < pieces; ++i) {
    package.text() += piece;
    // A piece here is over 1 MiB, more than the threshold, so each round hands its text on and
    // memory stays small.
    ASSERT_TRUE(package.written());
  }
  ASSERT_TRUE(package.end_part("<head>"));
  package.add_part("after.xml", "<after/>");
  ASSERT_TRUE(package.save());
  // Python's zipfile reads the zip64 sizes and checks the CRC of the whole.
  auto read = testsupport::run_command(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "n = 0\n"
      "with z.open(\"big.xml\") as f:\n"
      "    while chunk := f.read(1 << 24): n += len(chunk)\n"
      "print(z.getinfo(\"big.xml\").file_size, n, z.read(\"after.xml\").decode())' '" + path + "'");
  EXPECT_EQ(read.status, 0) << read.out;
  // The 6 is the length of the head. The size is expected twice: once as the directory records it
  // and once as counted while reading.
  const auto size = std::to_string(6 + pieces * piece.size());
  EXPECT_EQ(read.out, size + " " + size + " <after/>\n");
}

TEST(PackageWriter, AFullDiskFailsAndLeavesThePathAsItWas) {
  TempDir dir;
  const auto disk = dir.file("disk");
  testsupport::FullDisk full(disk, "256k");
  if (!full.mounted()) QEL_PEER_MISSING("mounting a tmpfs (a real full disk) needs root");
  const std::string path = disk + "/book.zip";
  // The rows deflate to about a fifth: 1.8 MB fill the disk while rows are
  // written, 740 kB only when libzip copies their 135 kB into the package.
  for (const std::size_t count : {40000u, 15000u}) {
    SCOPED_TRACE(count);
    { std::ofstream(path) << "the previous file"; }
    PackageWriter package(path);
    // `done` keeps the first failure and the later steps are skipped, so the checks below see the
    // error of the step that ran out of space.
    Expected<void> done = package.begin_part("sheet.xml");
    ASSERT_TRUE(done);
    const std::string text = rows(count, 2);
    for (std::size_t at = 0; done && at < text.size(); at += 65536) {
      package.text() += text.substr(at, 65536);
      done = package.written();
    }
    if (done) done = package.end_part("");
    // With 15000 rows the temporary file of 135 kB fits, but the package needs as much again while
    // that file is still open: 270 kB on a disk of 256.
    if (done) done = package.save();
    ASSERT_FALSE(done);
    // The system's text has to come through on both ways, from the writer's own write and from
    // libzip.
    EXPECT_NE(done.error().message.find("No space left on device"), std::string::npos) << done.error().message;
    EXPECT_EQ(read_file(path), "the previous file");
    // The package still exists here with its temporary file open; the folder shows just the
    // previous file because the temporary one has no name.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk), {}), 1);
  }
}

}  // namespace
}  // namespace xlsx
