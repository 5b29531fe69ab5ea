#pragma once

namespace libvyrnet {

// Gives the memory the C library holds free back to the system, shortly after a connection that
// carried more than control texts was released. glibc keeps freed blocks in its arenas (large ones
// too, once its threshold for mapping them apart has risen past their size), so without this a
// process whose busy peers have gone stays at its peak. Releases in quick succession share one
// trim. Elsewhere it does nothing. Any thread.
class VyrHeapTrim {
public:
    VyrHeapTrim() = delete;

    static void Soon();
};

} // namespace libvyrnet
