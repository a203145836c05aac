// A read of BD.bin refused for a lock that another holds on the bytes read.
#pragma once

#include <cstdint>

// Whether a read that the file system refused (EACCES) is to be tried again,
// after the pause this takes; `desde` is when the reading's first refusal
// came (-1 before it, set here). A file that could be opened refuses a read
// where another holds a lock on the bytes read and locks are mandatory
// (SMB): alterna and povoa up to 1.0.5 locked the whole file. Such a lock
// comes and goes, so the read is tried again, after a pause as long as the
// reading has waited so far (10 ms to 1 s), for 60 s from the first
// refusal; then it is the error it is.
bool tenta_de_novo_a_recusada(int64_t &desde);
