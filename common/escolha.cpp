#include "common/escolha.h"

#include <algorithm>

// The estimate of a way's cost: the mean of its last samples (up to
// janela_de_amostras), each counted for at most teto_de_uma_amostra times
// the way's cheapest sample. What a way costs along a file is a mean:
// mapped pieces in small folios mostly cost about what a read costs, but
// every few pieces one costs ten times that, and those count. One slow
// piece (an interrupt, the first touch of memory) counts for at most 4
// times the cheapest, and so raises a full window's estimate by at most
// 3/16 of the cheapest piece, and only while it is in the window.
static float estimativa(const custos &c, via v)
{
    const int w = static_cast<int>(v);
    const unsigned n = std::min<uint32_t>(c.amostras[w], janela_de_amostras);
    if (n == 0)
        return 0;
    float soma = 0;
    for (unsigned i = 0; i < n; ++i)
        soma += std::min(c.ns_por_byte[w][i], teto_de_uma_amostra * c.mais_barata[w]);
    return soma / static_cast<float>(n);
}

static bool ambas_medidas(const custos &c)
{
    return c.amostras[0] > 0 && c.amostras[1] > 0;
}

static via outra(via v)
{
    return v == via::mapa ? via::leitura : via::mapa;
}

// Whether piece `peca` is a try's second piece: the piece timed last was
// the first, and this one follows it.
static bool segunda_da_tentativa(const custos &c, uint64_t peca)
{
    return c.ultima_tentativa != 0 && c.peca_anterior == c.ultima_tentativa && peca == c.ultima_tentativa + 1 &&
           c.anterior != c.escolhida;
}

// Whether piece `peca` starts a try of the way not chosen.
static bool tenta(const custos &c, uint64_t peca)
{
    if (peca < c.ultima_tentativa + pecas_entre_tentativas)
        return false;
    if (c.ultima_tentativa == 0)
        return true;
    const float estimada = estimativa(c, c.escolhida);
    const float a_mais = static_cast<float>(pecas_por_tentativa) * std::max(0.0f, c.custo_da_tentativa - estimada);
    if (a_mais == 0)
        return true;
    // A try comes an interval after the last, and only where the reading
    // has that much again to go: one that could pay for itself over fewer
    // pieces than were waited for is not worth its cost.
    // While it maps, the interval has no bound but that of the shift: 8 << 40
    // pieces is past any file's end.
    const unsigned duplicacoes = c.escolhida == via::mapa ? std::min(c.tentativas_em_vao, 40u)
                                                          : std::min(c.tentativas_em_vao, duplicacoes_do_intervalo);
    const uint64_t intervalo = pecas_entre_tentativas << duplicacoes;
    if (peca < c.ultima_tentativa + intervalo || peca + intervalo > c.pecas_da_leitura)
        return false;
    const float reserva = static_cast<float>(c.pecas_da_leitura) * estimada;
    return c.gasto_em_tentativas + a_mais <= parte_para_tentativas * (c.gasto + reserva);
}

via escolhe(const custos &c, uint64_t peca, modo_de_leitura modo)
{
    switch (modo) {
    case modo_de_leitura::so_mapa:
        return via::mapa;
    case modo_de_leitura::so_leitura:
        return via::leitura;
    case modo_de_leitura::alterna:
        return peca % 2 == 0 ? via::mapa : via::leitura;
    case modo_de_leitura::escolhe:
        break;
    }
    if (c.amostras[static_cast<int>(via::mapa)] == 0)
        return via::mapa;
    if (c.amostras[static_cast<int>(via::leitura)] == 0)
        return via::leitura;
    if (segunda_da_tentativa(c, peca))
        return c.anterior;
    return tenta(c, peca) ? outra(c.escolhida) : c.escolhida;
}

static void amostra(custos &c, via v, float ns_por_byte)
{
    const int w = static_cast<int>(v);
    c.ns_por_byte[w][c.amostras[w] % janela_de_amostras] = ns_por_byte;
    c.mais_barata[w] = c.amostras[w] == 0 ? ns_por_byte : std::min(c.mais_barata[w], ns_por_byte);
    ++c.amostras[w];
}

// What a piece that is no sample (a try, or the piece after one) counts
// for: at most teto_de_uma_amostra times the chosen way's estimate, so that
// one slow piece holds back the tries after it no more than that.
static float contado(float ns_por_byte, float estimada)
{
    return std::min(ns_por_byte, teto_de_uma_amostra * estimada);
}

void regista(custos &c, via v, float ns_por_byte, uint64_t peca)
{
    const bool seguida = c.peca_anterior == UINT64_MAX || (c.anterior == v && c.peca_anterior + 1 == peca);
    if (!ambas_medidas(c)) {
        if (seguida)
            amostra(c, v, ns_por_byte);
        if (ambas_medidas(c))
            c.escolhida = estimativa(c, via::mapa) <= estimativa(c, via::leitura) ? via::mapa : via::leitura;
    } else {
        const float estimada = estimativa(c, c.escolhida);
        if (v != c.escolhida) {
            const float contada = contado(ns_por_byte, estimada);
            if (segunda_da_tentativa(c, peca)) {
                c.custo_da_tentativa = std::min(c.custo_da_tentativa, contada);
            } else {
                c.ultima_tentativa = peca;
                c.custo_da_tentativa = contada;
                ++c.tentativas_em_vao;
            }
            c.gasto_em_tentativas += std::max(0.0f, contada - estimada);
            if (ns_por_byte < (1 - margem_de_mudanca) * estimada) {
                c.amostras[static_cast<int>(v)] = 0;
                amostra(c, v, ns_por_byte);
                c.escolhida = v;
                c.custo_da_tentativa = estimada;
                c.tentativas_em_vao = 0;
            }
        } else if (!seguida) {
            c.gasto_em_tentativas += std::max(0.0f, contado(ns_por_byte, estimada) - estimada);
        } else {
            amostra(c, v, ns_por_byte);
        }
    }
    c.gasto += ns_por_byte;
    c.anterior = v;
    c.peca_anterior = peca;
}
