// How every program opens BD.bin: never blocked on what the name leads to,
// a leased file waited for with an end, and what is opened always the file
// the name led to.
#pragma once

#include <sys/stat.h>

// The times the name BD.bin may be found replaced, while a run opens it or
// waits for its lock, before the run gives up.
constexpr int substituicoes = 100;

// Whether two stats are of one file: the same device and inode.
bool mesmo_ficheiro(const struct stat &a, const struct stat &b);

// Opens BD.bin with `modo` (O_RDONLY, O_RDWR, or povoa's O_RDWR | O_APPEND |
// O_CREAT, which creates it 0666 less the umask) never on a standard
// descriptor, and refuses anything but a regular file (a FIFO, a device, a
// socket) without ever opening it, so without blocking on it. A regular file
// under another process's lease is waited for until the lease is broken, at
// most /proc/sys/fs/lease-break-time seconds and a margin. Returns the
// descriptor, or -1 after reporting why on standard error: a failed open as
// "<rotulo>: <error>", anything else as "BD.bin: ...". `esperou_em_vao`, when
// given, is set when the file was there but a wait for it was given up (a
// lease holder kept taking it back), cleared otherwise.
int abre_ficheiro(int modo, const char *rotulo, bool *esperou_em_vao = nullptr);
