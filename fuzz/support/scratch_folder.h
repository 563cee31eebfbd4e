// A temporary folder for the images a fuzz target mounts, made once per
// process and removed when the process exits normally.
#pragma once

#include <cstdint>
#include <string>

namespace marovel::fuzz {

// The folder (made on first use, mode 0755 so that ordinary users reach it).
const std::string& ScratchFolder();

// Creates `name` in the folder: `size` bytes, byte i is (i * 7 + salt) & 0xFF,
// mode 0666. Returns its host path.
std::string MakeScratchFile(const std::string& name, uint64_t size, uint8_t salt);

}  // namespace marovel::fuzz
