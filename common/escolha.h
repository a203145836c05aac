// Which way the reader takes the next piece of the file: mapping it, or
// reading it with pread into a buffer of its own. Which is cheaper depends
// on the machine and on how the page cache holds the piece: mapped, a piece
// that the cache holds in one 2 MiB folio costs one page-table entry, and
// one in 4 KiB pages costs 512 of them, more than copying it does on many
// machines. Nothing in user space tells which holds, and a file may hold
// both along it (old records copied in small writes, povoa's latest
// appends in whole pieces), so the reader times each way as it goes, per
// byte brought in and filtered, and takes the cheaper.
//
// The policy is these two pure functions of what has been measured: the
// reader calls escolhe before each piece and regista after each piece it
// timed.
#pragma once

#include <cstdint>

enum class via : unsigned char { mapa, leitura };

// What the reader is asked to do: choose by cost, as the programs do; or, in
// the builds that the tests and the benchmark run, take one way whenever
// there is a choice, or the two by turns, piece by piece.
enum class modo_de_leitura : unsigned char { escolhe, so_mapa, so_leitura, alterna };

// The samples an estimate is made of, per way; the most that one of them
// counts for, in multiples of its way's cheapest piece, and that a piece of
// a try or the piece after one counts for, in multiples of the chosen
// way's estimate; the pieces of a try; the pieces at least between the
// starts of two tries, and how many times that interval doubles while the
// tries of mapping find it dearer (escolhe says why the tries of reading
// have no such bound); and what those tries may cost beyond what the
// chosen way would have, as a share of what the reading has cost plus what
// the whole reading is expected to cost.
constexpr unsigned janela_de_amostras = 16;
constexpr float teto_de_uma_amostra = 4;
constexpr unsigned pecas_por_tentativa = 2;
constexpr uint64_t pecas_entre_tentativas = 8;
constexpr unsigned duplicacoes_do_intervalo = 4;
constexpr float parte_para_tentativas = 0.02f;
// How much cheaper a try of the other way must be before the reading
// changes to it: a change itself costs, and where the ways cost about the
// same, changing back and forth on every small difference would cost more
// than either way.
constexpr float margem_de_mudanca = 0.1f;

// The costs are in nanoseconds per byte of a piece brought in and filtered.
// A piece taken the same way as the piece just before it (or the first of
// the reading) is a sample of its way. The first piece after a change of
// way also pays for the change (caches that held the other way's memory):
// it is no sample, unless it is a try that costs less even so. A way's
// estimate is the mean of its last samples, each counted for at most
// teto_de_uma_amostra times its cheapest (common/escolha.cpp says why).
struct custos {
    float ns_por_byte[2][janela_de_amostras] = {};  // per way, its last samples, the newest at amostras % janela
    uint32_t amostras[2] = {};                      // samples in the window, ever, per way
    float mais_barata[2] = {};                      // per way, its cheapest sample so far
    float gasto = 0;                                // what every piece timed cost
    float gasto_em_tentativas = 0;                  // what the tries cost beyond the chosen way's estimate
    via escolhida = via::mapa;                      // the way taken but for tries, once both have samples
    uint64_t ultima_tentativa = 0;                  // the first piece of the last try; 0: none yet (none comes before piece 3)
    float custo_da_tentativa = 0;                   // what the cheaper piece of the last try cost, as counted
    unsigned tentativas_em_vao = 0;                 // tries since the last change of way
    uint64_t pecas_da_leitura = 0;                  // set by the reader: the pieces the whole reading is expected to take
    via anterior = via::mapa;                       // the way of the last piece timed
    uint64_t peca_anterior = UINT64_MAX;            // its number; none yet
};

// The way for the piece numbered `peca` (counted from 0 in the reading).
// By cost: piece 0 mapped, pieces 1 and 2 read, a sample of each way; then
// the way of the lower estimate (mapped, when they are equal), the chosen
// way; and now and then the other way for two pieces, a try. The first
// piece of a try pays for the change of way (on some machines a piece
// read after many mapped ones costs half as much again as the next, whose
// buffer the caches then hold); the second is judged as a sample would
// be. The reading changes way only when a piece of a try costs less than
// the chosen way's estimate by more than margem_de_mudanca: a try measures
// the other way where the reading is now, while that way's own samples
// may come from elsewhere in the file, or from the first pieces of the
// reading, which on some machines cost twice what the later ones do. A
// file's pieces may differ along it: a file read back from the disk starts
// in the small folios of a read-ahead that is only beginning and goes on
// in 2 MiB ones; older records may sit in small folios and povoa's latest
// appends in 2 MiB ones; pieces of the page cache may be split since.
//
// A try starts at least 8 pieces after the last, and 16, 32, 64, then 128
// after it while tries find the other way dearer, so that a reading tries
// early, where a change along the file is most likely, and seldom once it has
// found its way; and only where the reading has as many pieces again to go,
// over which a change of way could pay. Where mapping is dearer, a try of it
// costs about two pieces more than reading them would, so that at most every
// 128 pieces the tries of a long reading cost it a percent or two, and a
// change along the file is seen within 128 pieces. While the reading maps, the
// interval goes on doubling: what a read costs, a copy, does not change with
// how the page cache holds the pieces, and where mapping them comes to cost
// more, the mapped pieces show it themselves (the tries then become free,
// below); a try of reading would mostly pay the change of way again, to bring
// its buffer back into the caches (bench/README.md has the traces). While the
// reading reads, only a try of mapping sees the file's folios grow along it.
// The first try is free; the others come only while the tries have cost,
// beyond the chosen way's estimate and with the piece after each, which pays
// for the change back, at most 2% of what the reading has cost plus what the
// whole reading is expected to cost (the reserve lets the early tries come
// before the reading has cost much); each piece of the next try is expected to
// cost what the cheaper piece of the last did. Where the other way seems no
// dearer (the chosen has become dearer), tries are free and come every 8
// pieces; where it seems far dearer, rare.
//
// One slow piece (an interrupt, the first touch of memory): as a sample of
// the chosen way, it counts for at most 4 times the way's cheapest piece
// (common/escolha.cpp); where even so it lets a try of the slower way win,
// the next try, 8 pieces on, takes the reading back. As a piece of a try,
// or as the piece after one, it counts for at most 4 times the chosen
// way's estimate, and the next try is expected to cost what the other
// piece did, so it holds back the next try by at most what it takes from
// the budget; and the other piece of the try is judged as well.
via escolhe(const custos &c, uint64_t peca, modo_de_leitura modo);

// Records what piece `peca`, taken by way `v`, cost. A try that costs less
// than the chosen way's estimate, by the margin, starts its way's window
// anew and makes it the chosen way; each piece of the way left is then
// expected to cost, at its next try, what its estimate was.
void regista(custos &c, via v, float ns_por_byte, uint64_t peca);
