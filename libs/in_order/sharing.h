#pragma once
// How a writer shares its rows out: the threads that format, and the size
// of the pieces it cuts the rows into.
//
//   auto sharing = Sharing::for_this_machine();
//   InOrder<Piece, Lines> pool({.workers = sharing.workers, ...}, ...);

#include <cstddef>

namespace in_order {

struct Sharing {
  /// Threads that format.
  unsigned workers = 1;
  /// A piece holds about this many bytes of column data (at least one row).
  std::size_t piece_bytes = std::size_t{256} << 10;

  /// One worker per processor this process may run on beyond the one that
  /// reads the rows, at most 8.
  static Sharing for_this_machine();
};

}  // namespace in_order
