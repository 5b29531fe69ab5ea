/*
 * A byte array with Offset, Length and Capacity counts: Append copies bytes in at Offset and
 * advances Offset and Length together, and Resize only ever grows the array, emptying it.
 */
#include "VyrBuffer.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace libvyrnet {

namespace {

std::size_t CheckedSize(int32_t size)
{
    // Checked before the vector is sized, so -1 throws instead of becoming a huge size_t.
    if (size < 0) throw std::out_of_range("A buffer size cannot be negative.");
    return static_cast<std::size_t>(size);
}

} // namespace

VyrBuffer::VyrBuffer(int32_t size, bool resizable)
    : Resizable(resizable), Buffer(CheckedSize(size)), Length(size), Capacity(size)
{
}

VyrBuffer::VyrBuffer(std::vector<uint8_t> bytes)
    : Buffer(std::move(bytes)), Length(static_cast<int32_t>(Buffer.size())), Capacity(Length)
{
}

std::unique_ptr<VyrBuffer> VyrBuffer::FromMetadata(std::string_view text)
{
    // Length is int32_t, so a longer text throws rather than wrapping.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("The text is too long for a buffer.");
    return std::unique_ptr<VyrBuffer>(new VyrBuffer(std::vector<uint8_t>(text.begin(), text.end())));
}

void VyrBuffer::Resize(int32_t size)
{
    if (!Resizable) throw std::logic_error("This buffer does not support resizing.");
    // A size within Capacity leaves contents alone; a larger one discards them and resets Offset
    // and Length to 0, so resizing belongs before appending.
    if (size <= Capacity) return;
    Buffer = std::vector<uint8_t>(static_cast<std::size_t>(size));
    Capacity = size;
    Offset = 0;
    Length = 0;
}

void VyrBuffer::Append(std::span<const uint8_t> source, int32_t sourceOffset, int32_t count)
{
    if (count < 0 || sourceOffset < 0 || Offset < 0) throw std::out_of_range("Offset and count must not be negative.");
    // Sums are taken in 64 bits, so large offsets cannot wrap past the check.
    if (static_cast<uint64_t>(sourceOffset) + static_cast<uint64_t>(count) > source.size() ||
        static_cast<uint64_t>(Offset) + static_cast<uint64_t>(count) > Buffer.size())
        throw std::out_of_range("Offset and count lie outside the array.");
    // An empty append returns before memcpy, which must not get a null pointer.
    if (count == 0) return;
    std::memcpy(Buffer.data() + Offset, source.data() + sourceOffset, static_cast<std::size_t>(count));
    Offset += count;
    Length += count;
}

// Swapping with an empty vector releases the memory, which clear() would keep.
void VyrBuffer::DisposeInternal() { std::vector<uint8_t>().swap(Buffer); }

} // namespace libvyrnet
