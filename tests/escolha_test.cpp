// The reader's policy, which way it takes each piece, run over files whose
// pieces cost what each row says, as the reader runs it.
#include <gtest/gtest.h>

#include "common/escolha.h"

#include <functional>
#include <vector>

namespace {

// A piece of a file: whether the page cache holds it in one folio, and what
// it costs per byte mapped and read.
struct peca {
    bool um_folio;
    float mapa, leitura;
};
using ficheiro = std::function<peca(uint64_t k)>;

struct leitura {
    std::vector<via> vias;  // the way each piece was taken
    float razao;            // what the reading cost, against the cheaper way alone
};

// Reads `pecas` pieces as the reader does: a piece looked at and then read
// costs 3% more, and the first piece after a change of way `mudanca` times
// as much.
leitura le(uint64_t pecas, const ficheiro &f, float mudanca = 1, modo_de_leitura modo = modo_de_leitura::escolhe)
{
    custos c;
    c.pecas_da_leitura = pecas;
    leitura l{{}, 0};
    float lida = 0, so_mapa = 0, so_leitura = 0;
    for (uint64_t k = 0; k < pecas; ++k) {
        const peca p = f(k);
        const via v = escolhe(c, k, modo);
        const bool olhada = v == via::mapa || olha(c, k, modo), um_folio = olhada && p.um_folio;
        const via tomada = um_folio ? via::mapa : v;
        float custo = tomada == via::mapa ? p.mapa : p.leitura * (olhada ? 1.03f : 1);
        custo *= k > 0 && tomada != l.vias.back() ? mudanca : 1;
        regista(c, k, olhada, um_folio, tomada, custo);
        l.vias.push_back(tomada);
        lida += custo;
        so_mapa += p.mapa;
        so_leitura += p.leitura;
    }
    l.razao = lida / std::min(so_mapa, so_leitura);
    return l;
}

// The pieces of [de, ate) taken by way v.
size_t quantas(const std::vector<via> &vias, via v, size_t de = 0, size_t ate = SIZE_MAX)
{
    size_t n = 0;
    for (size_t k = de; k < std::min(ate, vias.size()); ++k)
        n += vias[k] == v;
    return n;
}

constexpr uint64_t pecas = 268;  // the pieces of 20,000,000 records

TEST(Escolha, EachFileIsReadTheCheaperWayAndTheTriesCostLittle)
{
    // Costs as measured: povoa's file, in 2 MiB folios; small folios where
    // mapping costs about a copy, one piece in twenty ten times that, five
    // times, or less; a tmpfs, where a read after a change of way costs half
    // as much again, and the first 16 pieces more; one piece in ten split
    // into small folios; btrfs, over a file a hundred times povoa's.
    const struct {
        const char *como;
        ficheiro f;
        via melhor;
        float mudanca, razao;
        uint64_t pecas = ::pecas;
    } casos[] = {
        {"2 MiB folios", [](uint64_t) { return peca{true, 0.09f, 0.17f}; }, via::mapa, 1, 1.0001f},
        {"small folios", [](uint64_t k) { return peca{false, k % 20 == 7 ? 2.0f : 0.2f, 0.17f}; }, via::leitura, 1, 1.05f},
        {"mapping dear", [](uint64_t) { return peca{false, 0.85f, 0.17f}; }, via::leitura, 1, 1.05f},
        {"mapping cheap", [](uint64_t) { return peca{false, 0.12f, 0.17f}; }, via::mapa, 1, 1.05f},
        {"tmpfs", [](uint64_t k) { return peca{false, k < 16 ? 0.2f : 0.157f, k < 16 ? 0.236f : 0.118f}; },
         via::leitura, 1.5f, 1.05f},
        {"split here and there", [](uint64_t k) { return peca{k % 10 != 3, k % 10 != 3 ? 0.09f : 0.4f, 0.17f}; },
         via::mapa, 1, 1.05f},
        {"btrfs, long", [](uint64_t) { return peca{false, 0.15f, 0.1f}; }, via::leitura, 1.5f, 1.02f, 100 * pecas},
    };
    for (const auto &c : casos) {
        const leitura l = le(c.pecas, c.f, c.mudanca);
        EXPECT_GE(quantas(l.vias, c.melhor, 16), (c.pecas - 16) * 9 / 10) << c.como;
        EXPECT_LE(l.razao, c.razao) << c.como;
    }
    // Every piece in one folio is mapped, wherever it lies.
    const std::vector<via> vias = le(pecas, casos[5].f).vias;
    for (uint64_t k = 0; k < pecas; ++k)
        EXPECT_TRUE(k % 10 == 3 || vias[k] == via::mapa) << k;
}

TEST(Escolha, AFileWhoseFoliosChangeAlongItIsFollowed)
{
    // Read back from the disk, a file's first pieces are in the small folios
    // of a read-ahead beginning, mapped at twice a read's cost, the rest in
    // 2 MiB ones; a copy's older records, then povoa's appends; and reversed.
    for (const uint64_t pequenas : {uint64_t{4}, uint64_t{16}, uint64_t{24}, uint64_t{100}}) {
        const leitura l = le(pecas, [pequenas](uint64_t k) {
            return k < pequenas ? peca{false, k == 0 ? 0.24f : 0.14f, 0.065f} : peca{true, 0.037f, 0.065f};
        });
        EXPECT_GE(quantas(l.vias, via::mapa, pequenas), pecas - pequenas - espera) << pequenas;
        EXPECT_LE(l.razao, pequenas < 100 ? 1.05f : 1.02f) << pequenas;
    }
    const leitura l = le(pecas, [](uint64_t k) { return k < 100 ? peca{true, 0.09f, 0.17f} : peca{false, 0.4f, 0.17f}; });
    EXPECT_EQ(quantas(l.vias, via::mapa, 0, 100), 100u);
    EXPECT_GE(quantas(l.vias, via::leitura, 100), (pecas - 100) * 9 / 10);
}

TEST(Escolha, OneSlowPieceNeverTurnsTheReadingForLong)
{
    // An interrupt or a first touch makes one piece forty times dearer,
    // taken either way: a piece of the chosen way, or of a try.
    for (const uint64_t lenta : {uint64_t{3}, uint64_t{10}, uint64_t{11}, uint64_t{12}, uint64_t{30}, uint64_t{100}}) {
        const leitura l = le(pecas, [lenta](uint64_t k) { return peca{false, k == lenta ? 12.0f : 0.3f, k == lenta ? 6.8f : 0.17f}; });
        EXPECT_GE(quantas(l.vias, via::leitura, 16), (pecas - 16) * 9 / 10) << lenta;
    }
}

TEST(Escolha, ForcedWaysAreTakenWhateverTheCosts)
{
    const ficheiro f = [](uint64_t k) { return peca{k % 3 == 0, 9.0f, 0.1f}; };
    EXPECT_EQ(quantas(le(20, f, 1, modo_de_leitura::so_mapa).vias, via::mapa), 20u);
    EXPECT_EQ(quantas(le(20, f, 1, modo_de_leitura::so_leitura).vias, via::leitura), 20u);
    const leitura alternadas = le(20, f, 1, modo_de_leitura::alterna);
    for (size_t k = 0; k < alternadas.vias.size(); ++k)
        EXPECT_EQ(alternadas.vias[k], k % 2 == 0 ? via::mapa : via::leitura) << k;
}

}  // namespace
