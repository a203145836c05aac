// Which way the reader takes each piece of the file: mapped, or read with
// pread into a buffer of its own.
//
// Mapped, a piece that the page cache holds in one 2 MiB folio costs one
// page-table entry and is read where it lies: nothing costs less on any
// machine, and the kernel says which pieces are so: the reader maps a piece's
// first page, and its last then takes no fault. Every piece that may be
// mapped is looked at so; where the last 8 looks found small folios (a copy,
// btrfs, a tmpfs hold a whole file so), only every 8th. For a piece in small
// folios the clock decides, since machines differ (mapping one has cost what
// a copy does on one, five times that on another): it is timed, from before
// it is brought in to the end of its filtering, and taken the way whose last
// 16 such pieces cost less per byte on average, a slow one counted at most 4
// times its way's cheapest. The other way is tried over two pieces and judged
// by the second, since the first pays for the change of way (the caches held
// the other way's memory), and taken from then on where it costs 10% less.
// Tries come 8 pieces apart, twice as far after each that lost, and only while
// what they cost beyond the chosen way (with the piece after each, which pays
// the change back), and the next one, expected to cost the difference of the
// means, stays under 2% of what the reading's pieces in small folios are
// expected to cost.
#pragma once

#include <cstdint>

enum class via : unsigned char { mapa, leitura };

// What the reader is asked to do: choose, as the programs do; or, in the builds
// the tests and the benchmark run, take one way, or the two by turns.
enum class modo_de_leitura : unsigned char { escolhe, so_mapa, so_leitura, alterna };

constexpr unsigned pecas_por_amostra = 16;  // the pieces a way's mean is taken over
constexpr unsigned espera = 8;              // the looks before they thin out, and the pieces between tries

// What the reading has measured of its pieces in small folios, in ns per byte.
struct custos {
    float amostras[2][pecas_por_amostra] = {};  // per way, its last pieces, the newest at n % pecas_por_amostra
    uint32_t n[2] = {};                         // per way, its pieces measured since it was last chosen anew
    float mais_barata[2] = {};                  // per way, the cheapest of those
    via escolhida = via::mapa;                  // the way taken but in tries, once both ways are measured
    uint64_t tentativa = 0;                     // the first piece of the last try, or of the choice
    unsigned tentativas_perdidas = 0;           // tries since the reading last changed way
    float gasto_em_tentativas = 0;              // what they cost beyond the chosen way
    uint64_t pecas_da_leitura = 0;              // set by the reader: the pieces the reading will take
    uint64_t pecas_pequenas = 0;                // the pieces in small folios timed so far
    via anterior = via::mapa;                   // the way of the piece before
    uint64_t peca_anterior = UINT64_MAX;        // its number (none yet, or it was in one folio)
    unsigned olhares_pequenos = 0;              // looks in a row that found small folios
    uint64_t ultimo_olhar = 0;                  // the last piece looked at
};

// Whether the reader looks at piece `peca` before it reads it, to map it where
// it is in one folio. A piece that is mapped is always looked at.
bool olha(const custos &c, uint64_t peca, modo_de_leitura modo);

// The way for piece `peca`, unless a look finds it in one folio.
via escolhe(const custos &c, uint64_t peca, modo_de_leitura modo);

// Records piece `peca`: whether it was looked at, found in one folio (and so
// mapped: then nothing else counts), or else the way it was taken and what it
// cost, negative where it was not timed.
void regista(custos &c, uint64_t peca, bool olhada, bool um_folio, via v, float ns_por_byte);
