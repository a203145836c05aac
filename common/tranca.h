// The locks on BD.bin by which runs of alterna, and runs of povoa, follow one
// another wherever they run (two containers, two machines that share the
// file), and which hold for the file the name leads to: a run that waits for
// a lock and then writes must write to the file named BD.bin when the lock
// was had, not to one that a restore or an editor's save has put out of the
// name's reach meanwhile.
#pragma once

#include <cstdint>

// Each program locks one byte of its own, for writing, which no record
// occupies: where byte-range locks are mandatory (SMB, on a Samba or Windows
// share), a lock on the records would refuse, or hold up, another machine's
// searches and appends. The bytes are 2^63 - 2 and 2^63 - 3, just below the
// largest offset there is (2^63 - 1, which the NFS client sends as "to the
// end of the file"). No file reaches them: ext4 stops at 16 TiB; XFS and
// btrfs let a sparse file reach 2^63 - 1 bytes, but its 3 * 10^17 records
// would take a search centuries to read before it met a lock there. They are
// locked as any other bytes are, on every file system the programs run on:
// a local one, NFS (NLM and NFSv4 carry 64-bit offsets) and SMB (64-bit
// ranges, which Samba also takes as POSIX locks on its own file, since they
// end below 2^63 - 1). A lock on the whole file, as alterna's up to 1.0.5,
// covers both. alterna and povoa do not exclude each other, nor a search.
constexpr int64_t byte_do_alterna = INT64_MAX - 1;
constexpr int64_t byte_do_povoa = INT64_MAX - 2;

// Opens BD.bin as abre_ficheiro does and takes, on it, the write lock on
// byte `byte` (an open file description lock, so that it goes with the
// descriptor, not the process): a wait for another run, which goes on
// after a signal that does not end the program. A lock had on a file that
// the name no longer leads to is let go, and the name opened and locked
// again, so that what the run then does goes to the file named BD.bin when
// the lock was had. Returns the locked descriptor, or -1 after reporting on
// standard error, with `encontrado` false when the file could not be
// opened, and true when it was there but could not be had: not locked (a
// file system that carries no locks), replaced too often to lock, or kept
// under a lease.
int abre_trancado(int modo, const char *rotulo, int64_t byte, bool &encontrado);
