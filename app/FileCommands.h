#pragma once
// The work of "文件加密" and "文件解密", shared by the window and the command line.

#include <QString>

#include <cstdint>

#include "TEncode.h"

// Sets the engine for a file command: the level in force and the base key.
void PrepareFileEngine(TEncode& engine, std::int8_t level, const char* baseKey);

// Enciphers the file `from` into `to` with the engine as prepared. False when
// the engine fails or `to` is `from` itself (under any name or link), in which
// case nothing is written. Throws EFOpenError or EReadError when the source
// cannot be opened or read.
bool SealFile(TEncode& engine, const QString& from, const QString& to);

// Deciphers `from` into `to`, which is replaced only once the plaintext is
// whole on disk. False on any failure, with `to` as it was.
bool OpenSealedFile(TEncode& engine, const QString& from, const QString& to);
