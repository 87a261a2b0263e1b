#pragma once
// Allocator settings for processes that move large frames through their threads.

namespace kiv::platform {

// glibc gives the top of a heap back as soon as 128 KiB lie free there. A stream's frames are
// 40-90 KB each, built and freed one after another, so nearly every free crossed that line: an
// madvise or brk, a TLB shootdown on every CPU the process runs on, then page faults for the next
// frame. This keeps up to 2 MiB free at a heap's top and maps blocks of its own only from 1 MiB.
// Memory held past a burst goes back through malloc_trim where that matters. Idempotent.
void keep_heap_for_frames();

}  // namespace kiv::platform
