/*
 * Sleeps between retries of a refused read, each pause as long as the time already waited, and
 * gives up 60 s after the first refusal.
 */
#include "common/recusa.h"

#include "common/relogio.h"

#include <algorithm>
#include <ctime>

bool tenta_de_novo_a_recusada(int64_t &desde)
{
    const int64_t agora = agora_ns();
    if (desde == -1)
        desde = agora;
    // At the first refusal 0 ns have passed, so the pause is 10 ms; after 300 ms waited it is 300
    // ms, and past 1 s it stays 1 s.
    const int64_t esperado = agora - desde, pausa = std::clamp<int64_t>(esperado, 10'000'000, 1'000'000'000);
    if (esperado >= 60'000'000'000)
        return false;
    const timespec p = {static_cast<time_t>(pausa / 1'000'000'000), static_cast<long>(pausa % 1'000'000'000)};
    nanosleep(&p, nullptr);
    return true;
}
