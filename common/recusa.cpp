#include "common/recusa.h"

#include <algorithm>
#include <ctime>

bool tenta_de_novo_a_recusada(int64_t &desde)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const int64_t agora = int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    if (desde == -1)
        desde = agora;
    const int64_t esperado = agora - desde, pausa = std::clamp<int64_t>(esperado, 10'000'000, 1'000'000'000);
    if (esperado >= 60'000'000'000)
        return false;
    const timespec p = {static_cast<time_t>(pausa / 1'000'000'000), static_cast<long>(pausa % 1'000'000'000)};
    nanosleep(&p, nullptr);
    return true;
}
