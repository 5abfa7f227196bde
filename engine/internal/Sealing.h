#pragma once
// What the whole-buffer engine (TEncode) and the streaming one (Stream.h)
// share, by what it does: the header of every version (Header.h), the keys
// (Keys.h) and the sealing of one chunk (ChunkCipher.h). Internal to engine/.

#include "ChunkCipher.h"
#include "Header.h"
#include "Keys.h"
