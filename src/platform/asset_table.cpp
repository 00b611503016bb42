/*
 * Finds an asset by a linear scan for its exact path and unpacks its brotli stream in memory,
 * reporting failure as an error text.
 */
#include "platform/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace platform {

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Asset& asset) { return asset.path == path; });
  return it == table.end() ? nullptr : &*it;
}

util::Result<std::string> decompress(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return util::fail("Out of memory decompressing " + std::string(asset.path));
  std::string out;
  size_t available_in = asset.compressed_size;
  const uint8_t* next_in = asset.compressed;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = 0;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr,
                                           nullptr);
    // Size 0 asks for all output ready; the chunk stays the decoder's memory, so it is copied
    // before the next call.
    size_t size = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
    out.append(reinterpret_cast<const char*>(chunk), size);
  }
  BrotliDecoderDestroyInstance(state);
  // The whole stream was given at once, so a decoder wanting more input means it was cut short;
  // bytes left over also count as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
    return util::fail("Damaged embedded asset: " + std::string(asset.path));
  return out;
}

}  // namespace platform
