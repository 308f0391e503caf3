#pragma once
// A new package (the zip of XML parts a workbook is) written part by part.
// Small parts are given whole. A large part is streamed: its text is
// deflated on several threads (`ParallelDeflate`) into an unnamed temporary
// file beside the target as it comes, so memory stays flat however large
// the part. `save` has libzip copy the deflated parts as they are into a
// temporary file beside the target, renamed into place once whole: a
// failure at any point, a full disk included, leaves the target as it was.
//
//   PackageWriter package(path);
//   package.add_part("xl/styles.xml", styles);
//   if (auto begun = package.begin_part("xl/worksheets/sheet1.xml"); !begun) ...
//   package.text() += "<row r=\"1\">...</row>";
//   if (auto handed = package.written(); !handed) ...
//   if (auto ended = package.end_part(head); !ended) ...   // the head comes first
//   if (auto saved = package.save(); !saved) ...
//
// Entries keep the order they were added in; libzip adds the zip64 fields a
// part past 4 GiB needs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xlsx/cell.h"
#include "xlsx/parallel_deflate.h"

namespace xlsx {

/// Single-threaded (its deflaters are its own); neither copied nor moved,
/// as its deflaters write through it.
class PackageWriter {
 public:
  /// Nothing is written at `path` before `save`.
  explicit PackageWriter(std::filesystem::path path);
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  /// A part given whole.
  void add_part(std::string name, std::string content);

  /// Starts a streamed part (the one before has ended); fails when its
  /// temporary file can't be made.
  [[nodiscard]] Expected<void> begin_part(std::string name);
  /// The streamed part's text not yet handed on: append to it, then call
  /// `written`.
  std::string& text() { return text_; }
  /// Hands `text()` on to the deflaters once it holds a piece's worth; fails
  /// when the temporary file can't be written.
  [[nodiscard]] Expected<void> written() { return text_.size() < kPieceBytes ? Expected<void>{} : hand_on(); }
  /// Ends the streamed part; `head` is put before everything written (what
  /// is known only at the end, such as a sheet's extent).
  [[nodiscard]] Expected<void> end_part(std::string_view head);

  /// Writes the package at the path; fails with libzip's or the file
  /// system's text.
  [[nodiscard]] Expected<void> save();

  struct Part;  // one entry; the writer's own

 private:
  // The text deflated a piece at a time: large enough that a piece's start
  // costs nothing, small enough to keep several threads busy.
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 19;

  Expected<void> hand_on();

  std::filesystem::path path_;
  std::vector<std::unique_ptr<Part>> parts_;
  Part* streaming_ = nullptr;  // the streamed part being written
  std::string text_;
  std::unique_ptr<ParallelDeflate> deflate_;  // made with the first streamed part
};

}  // namespace xlsx
