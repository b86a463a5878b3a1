#pragma once

namespace vesk::platform {

// Keeps freed blocks of up to 32 MiB in the process for reuse instead of
// handing each back to the kernel: command output and frames of several MiB
// are made and freed over and over, and fresh pages cost more than the work
// on them. Call once, early.
void KeepLargeBuffers();

// Makes threads that have not allocated yet share the one main heap instead
// of a heap each: only the main heap's free tail can be handed back to the
// system (ReleaseFreeMemory), so a long-lived process with many short
// threads would otherwise keep the peak of every thread's heap. Call before
// the threads start.
void ShareOneHeap();

// Hands the freed memory the process keeps back to the system; for a
// long-lived process that has gone idle.
void ReleaseFreeMemory();

}  // namespace vesk::platform
