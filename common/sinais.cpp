#include "common/sinais.h"

#include <csignal>

static volatile sig_atomic_t notado;

static void nota(int sinal)
{
    if (notado == 0)
        notado = sinal;
}

// One rule for every signal, the real-time ones and any a later kernel adds
// included: its default action ends the program (POSIX: all but these).
static bool adiado(int sinal)
{
    switch (sinal) {
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:  // ignored, or a continue
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:  // a stop
    case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS:  // the program's own faults
    case SIGKILL:
        return false;
    default:
        return true;
    }
}

void adia_sinais()
{
    struct sigaction notar {};
    notar.sa_handler = nota;
    sigemptyset(&notar.sa_mask);
    for (int sinal = 1; sinal <= SIGRTMAX; ++sinal) {
        struct sigaction antes;
        // Those the C library keeps for its own use refuse sigaction: left alone.
        if (adiado(sinal) && sigaction(sinal, nullptr, &antes) == 0 && antes.sa_handler == SIG_DFL &&
            (antes.sa_flags & SA_SIGINFO) == 0)
            sigaction(sinal, &notar, nullptr);
    }
}

int sinal_adiado()
{
    return notado;
}

void morre_se_adiado()
{
    if (const int sinal = notado; sinal != 0) {
        signal(sinal, SIG_DFL);
        raise(sinal);
    }
}
