#include "common/escolha.h"

#include <algorithm>

constexpr float teto = 4;                // a slow piece counts for at most this many times its way's cheapest
constexpr float margem = 0.1f;           // how much less a try must cost for the reading to take its way
constexpr float parte_das_tentativas = 0.02f;

static int de(via v) { return static_cast<int>(v); }
static via outra(via v) { return v == via::mapa ? via::leitura : via::mapa; }
static bool medidas(const custos &c) { return c.n[0] > 0 && c.n[1] > 0; }

static float estimativa(const custos &c, via v)
{
    const unsigned n = std::min<uint32_t>(c.n[de(v)], pecas_por_amostra);
    float soma = 0;
    for (unsigned i = 0; i < n; ++i)
        soma += std::min(c.amostras[de(v)][i], teto * c.mais_barata[de(v)]);
    return n == 0 ? 0 : soma / static_cast<float>(n);
}

static void amostra(custos &c, via v, float ns_por_byte)
{
    float &mais_barata = c.mais_barata[de(v)];
    mais_barata = c.n[de(v)] == 0 ? ns_por_byte : std::min(mais_barata, ns_por_byte);
    c.amostras[de(v)][c.n[de(v)]++ % pecas_por_amostra] = ns_por_byte;
}

bool olha(const custos &c, uint64_t peca, modo_de_leitura modo)
{
    return modo == modo_de_leitura::escolhe && (c.olhares_pequenos < espera || peca >= c.ultimo_olhar + espera);
}

via escolhe(const custos &c, uint64_t peca, modo_de_leitura modo)
{
    if (modo != modo_de_leitura::escolhe)
        return modo == modo_de_leitura::so_mapa || (modo == modo_de_leitura::alterna && peca % 2 == 0) ? via::mapa
                                                                                                      : via::leitura;
    if (!medidas(c))
        return c.n[de(via::mapa)] == 0 ? via::mapa : via::leitura;
    if (peca == c.tentativa + 1 && c.peca_anterior == c.tentativa && c.anterior != c.escolhida)
        return c.anterior;  // the second piece of a try, judged
    const via v = outra(c.escolhida);
    const float estimada = estimativa(c, c.escolhida);
    const float esperado = 2 * std::max(0.0f, estimativa(c, v) - estimada);
    // The reading's pieces in small folios: as many, among all its pieces, as so far.
    const float pequenas = static_cast<float>(c.pecas_pequenas) * static_cast<float>(c.pecas_da_leitura) / static_cast<float>(peca);
    const bool tenta = peca >= c.tentativa + (uint64_t{espera} << std::min(c.tentativas_perdidas, 40u)) &&
                       c.gasto_em_tentativas + esperado <= parte_das_tentativas * pequenas * estimada;
    return tenta ? v : c.escolhida;
}

void regista(custos &c, uint64_t peca, bool olhada, bool um_folio, via v, float ns_por_byte)
{
    if (olhada) {
        c.olhares_pequenos = um_folio ? 0 : c.olhares_pequenos + 1;
        c.ultimo_olhar = peca;
    }
    // Taken as the piece before it was, or first, or after one in one folio: a
    // piece that pays for no change of way.
    const bool seguida = c.peca_anterior == UINT64_MAX || (c.peca_anterior + 1 == peca && c.anterior == v);
    const bool depois_da_tentativa = peca == c.tentativa + 2 && c.peca_anterior == c.tentativa + 1;
    c.anterior = v;
    // After a piece in one folio, a piece in small folios is read or mapped
    // as such pieces, scattered among others, always are: a sample.
    c.peca_anterior = um_folio ? UINT64_MAX : peca;
    if (um_folio || ns_por_byte < 0)
        return;
    ++c.pecas_pequenas;
    if (!medidas(c)) {
        if (seguida)
            amostra(c, v, ns_por_byte);
        if (medidas(c)) {
            c.escolhida = estimativa(c, via::mapa) <= estimativa(c, via::leitura) ? via::mapa : via::leitura;
            c.tentativa = peca - 1;  // the first pieces were a try of the way not chosen
        }
        return;
    }
    const float estimada = estimativa(c, c.escolhida);
    const float a_mais = std::max(0.0f, std::min(ns_por_byte, teto * estimada) - estimada);
    if (v == c.escolhida) {
        if (seguida)
            amostra(c, v, ns_por_byte);
        else if (depois_da_tentativa)
            c.gasto_em_tentativas += a_mais;  // it pays the change back
        return;
    }
    c.gasto_em_tentativas += a_mais;
    if (!seguida || peca != c.tentativa + 1) {  // a try's first piece
        c.tentativa = peca;
        ++c.tentativas_perdidas;
        if (!seguida)
            return;  // it pays for the change of way: the next is judged
    }
    if (ns_por_byte < (1 - margem) * estimada) {
        c.n[de(v)] = 0;  // its earlier pieces may lie elsewhere in the file
        c.escolhida = v;
        c.tentativas_perdidas = 0;
    }
    amostra(c, v, ns_por_byte);
}
