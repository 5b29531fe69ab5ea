#pragma once

#include "VyrBase.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace libvyrnet {

// A byte array with a window of valid bytes (Length bytes from Offset) and a grow-only resize.
// Append writes at Offset and advances it, so a writer filling an emptied buffer sets Offset back
// to 0 afterwards.
class VyrBuffer : public VyrBase {
public:
    // A zero-filled array of size bytes, the whole array as the window.
    VyrBuffer(int32_t size, bool resizable);

    // The UTF-8 bytes of the text (no byte-order mark), not resizable.
    static std::unique_ptr<VyrBuffer> FromMetadata(std::string_view text);

    // Throws std::logic_error on a buffer that is not resizable. Growing replaces the array with a
    // zero-filled one and empties the window; the old bytes are not carried over. Never shrinks.
    void Resize(int32_t size);

    // Copies count bytes from source[sourceOffset..] to Buffer[Offset..]; never grows the array.
    // A range outside either array throws std::out_of_range before anything is copied.
    void Append(std::span<const uint8_t> source, int32_t sourceOffset, int32_t count);

    bool Resizable = false;
    std::vector<uint8_t> Buffer;
    int32_t Offset = 0;
    int32_t Length = 0;
    int32_t Capacity = 0;

protected:
    void DisposeInternal() override;

private:
    explicit VyrBuffer(std::vector<uint8_t> bytes);
};

} // namespace libvyrnet
