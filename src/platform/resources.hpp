#pragma once
// The process's resources: it takes all the descriptors the system allows it, hands its
// children the limit it was started with, tells the loopback server how many are left, and
// gives freed memory back to the system after large requests.

#include <cstddef>

namespace pm {

// Raises the soft limit of open descriptors to the hard one, once, at start. Children get the
// limit found at start back before they run (`restore_child_descriptor_limit`).
void raise_descriptor_limit();
// In a forked child, before exec: only a system call, safe after fork.
void restore_child_descriptor_limit();
// Descriptors the process may still open under its soft limit now (SIZE_MAX without a limit).
std::size_t descriptors_left();
// Returns the allocator's free pages to the system (after a large request is done with).
void return_free_memory();
// Blocks of a megabyte or more are mapped on their own, so that each goes back to the system as
// soon as it is freed.
void map_large_blocks();

}  // namespace pm
