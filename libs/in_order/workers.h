#pragma once
// How many threads a writer sets to formatting on this machine.
//
//   InOrder<Piece, Lines> pool({.workers = workers_for_this_machine(), ...}, ...);

namespace in_order {

/// One per processor this process may run on beyond the one that reads the
/// rows, at least 1 and at most 8.
unsigned workers_for_this_machine();

}  // namespace in_order
