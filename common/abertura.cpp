#include "common/abertura.h"

#include "common/ficheiro.h"
#include "common/medicamento.h"
#include "common/relogio.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// One path opens BD.bin, for every program and mode:
// 1. The name is opened with O_PATH, which opens nothing behind it: a FIFO or
//    a device is not opened (nor blocked on), a socket is not connected, no
//    lease holder is asked for anything. Only a regular file goes on. Where
//    nothing is there and the mode creates, the file is created (O_NONBLOCK:
//    a FIFO that took the name meanwhile is not blocked on), and the path
//    starts over on what the name then leads to.
// 2. The name is opened for the mode with O_NONBLOCK, so that whatever took
//    it since step 1 is not blocked on either, and what that opened must be
//    the file of step 1 (same device and inode); when it is not, the name was
//    replaced in between, and the path starts over.
// 3. Where another process holds a lease on the file (a file server's oplock
//    or delegation, any F_SETLEASE), that open fails with EWOULDBLOCK, once
//    the kernel has asked the holder to give the lease up. The run waits,
//    for at most the kernel's lease-break-time and a margin, by which the
//    kernel has broken any lease but one its holder keeps taking back:
//    - where /proc/self/fd/N of step 1's descriptor leads to the file of step
//      1 (it does wherever /proc is the kernel's own: a /proc that cannot be
//      followed, or that leads elsewhere, is not used), that file is opened
//      through it, blocking, so that the wait is the kernel's and the open
//      keeps its place behind the lease break (on Linux 6 a holder that takes
//      the lease back at once keeps it waiting no longer). A timer ends the
//      wait at the bound. Any other error of that open is the file's own (a
//      FUSE file system's EAGAIN), reported as it is;
//    - otherwise the name is opened as in step 2 again, after a pause.
//    What was opened must again be the file of step 1.
// So /proc is needed only where a lease is met, and nothing it says is taken
// on trust.

constexpr int margem_da_quebra = 5;      // seconds waited beyond lease-break-time
constexpr int quebra_por_omissao = 45;   // the kernel's lease-break-time, where it cannot be read

// Why abre gave no descriptor: an open failed (reported under the caller's
// label), the name leads to no regular file, it kept being replaced, a lease
// kept being taken back, or what was opened could not be looked at or set.
enum class falha { abertura, nao_regular, substituido, arrendado, ficheiro };

bool mesmo_ficheiro(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// /proc/sys/fs/lease-break-time: how long the kernel lets a lease holder
// take before it breaks the lease itself.
static int segundos_de_quebra()
{
    const int fd = open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return quebra_por_omissao;
    char texto[24];
    const ssize_t n = read(fd, texto, sizeof texto - 1);
    close(fd);
    if (n <= 0)
        return quebra_por_omissao;
    texto[n] = '\0';
    return static_cast<int>(std::clamp(std::strtol(texto, nullptr, 10), 0L, 1'000'000L));
}

// The wait through /proc ends by the timer's SIGALRM, which interrupts the
// open (its handler has no SA_RESTART). A SIGALRM that a process sends does
// what it would have done without the handler.
static struct sigaction alarme_antes;

static void acorda(int sinal, siginfo_t *info, void *)
{
    if (info->si_code > 0 || alarme_antes.sa_handler == SIG_IGN)  // the timer's (SI_KERNEL), or ignored
        return;
    signal(sinal, SIG_DFL);
    raise(sinal);  // delivered, with the default action, once this handler returns
}

// Opens `caminho`, blocking, until `prazo`: past it, -1 with errno EINTR.
// -2 when the timer cannot be set, and nothing was opened.
static int abre_ate(const char *caminho, int acesso, int64_t prazo)
{
    struct sigaction acordar {};
    acordar.sa_sigaction = acorda;
    acordar.sa_flags = SA_SIGINFO;
    sigemptyset(&acordar.sa_mask);
    sigset_t so_alarme, mascara_antes;
    sigemptyset(&so_alarme);
    sigaddset(&so_alarme, SIGALRM);
    // The first expiry at the bound; those after it, every 100 ms, end a
    // wait that began just as the first one came.
    const int64_t falta = std::max<int64_t>(1000, prazo - agora_ns());
    itimerval tempo{{0, 100'000}, {static_cast<time_t>(falta / 1'000'000'000), static_cast<suseconds_t>(falta % 1'000'000'000 / 1000)}};
    itimerval tempo_antes;
    if (sigaction(SIGALRM, &acordar, &alarme_antes) == -1)
        return -2;
    // The signal mask survives exec, and a parent may have blocked SIGALRM.
    if (sigprocmask(SIG_UNBLOCK, &so_alarme, &mascara_antes) == -1 || setitimer(ITIMER_REAL, &tempo, &tempo_antes) == -1) {
        sigprocmask(SIG_SETMASK, &mascara_antes, nullptr);
        sigaction(SIGALRM, &alarme_antes, nullptr);
        return -2;
    }
    int fd;
    while ((fd = open(caminho, acesso | O_CLOEXEC)) == -1 && errno == EINTR && agora_ns() < prazo) {
    }
    const int erro = errno;
    setitimer(ITIMER_REAL, &tempo_antes, nullptr);
    sigprocmask(SIG_SETMASK, &mascara_antes, nullptr);
    sigaction(SIGALRM, &alarme_antes, nullptr);
    errno = erro;
    return fd;
}

static int abre_sem_bloquear(int acesso)
{
    return open(nome_ficheiro, acesso | O_NONBLOCK | O_CLOEXEC);
}

// Step 3: the file `de`, whose descriptor is `caminho`, is leased. Its
// descriptor, or -1 with errno set, or with `porque` falha::arrendado after
// `segundos` of waiting.
static int espera_a_quebra(int caminho, const struct stat &de, int acesso, falha &porque, int &segundos)
{
    segundos = segundos_de_quebra() + margem_da_quebra;
    const int64_t prazo = agora_ns() + int64_t{segundos} * 1'000'000'000;
    char ligacao[32];
    std::snprintf(ligacao, sizeof ligacao, "/proc/self/fd/%d", caminho);
    struct stat pelo_proc;
    if (stat(ligacao, &pelo_proc) == 0 && mesmo_ficheiro(pelo_proc, de)) {
        const int fd = abre_ate(ligacao, acesso, prazo);
        if (fd == -1 && errno == EINTR)
            porque = falha::arrendado;
        if (fd != -2)
            return fd;
    }
    for (long pausa_ms = 10;; pausa_ms = std::min(2 * pausa_ms, 200L)) {
        if (agora_ns() >= prazo) {
            porque = falha::arrendado;
            return -1;
        }
        const timespec pausa = {0, pausa_ms * 1'000'000};
        nanosleep(&pausa, nullptr);
        const int fd = abre_sem_bloquear(acesso);
        if (fd != -1 || errno != EWOULDBLOCK)
            return fd;
    }
}

// Steps 1 to 3. -1 with errno set, and `porque` said (and, for
// falha::arrendado, the `segundos` waited).
static int abre(int modo, falha &porque, int &segundos)
{
    const int acesso = modo & ~(O_CREAT | O_EXCL);
    porque = falha::abertura;
    for (int vez = 0; vez < substituicoes; ++vez) {
        const int caminho = open(nome_ficheiro, O_PATH | O_CLOEXEC);
        if (caminho == -1) {
            if (errno != ENOENT || (modo & O_CREAT) == 0)
                return -1;
            // Created, as povoa's open always created it.
            const int fd = open(nome_ficheiro, modo | O_NONBLOCK | O_CLOEXEC, 0666);
            if (fd == -1 && errno != EWOULDBLOCK)
                return -1;
            if (fd != -1)
                close(fd);
            continue;
        }
        struct stat de;
        int fd = -1;
        if (fstat(caminho, &de) == -1) {
        } else if (S_ISDIR(de.st_mode) && acesso != O_RDONLY) {
            errno = EISDIR;  // what opening a directory for writing says
        } else if (!S_ISREG(de.st_mode)) {
            porque = falha::nao_regular;
        } else if ((fd = abre_sem_bloquear(acesso)) == -1 && errno == EWOULDBLOCK) {
            fd = espera_a_quebra(caminho, de, acesso, porque, segundos);
        }
        const int erro = errno;
        close(caminho);
        if (fd == -1) {
            errno = erro;
            return -1;
        }
        struct stat aberto;
        const bool olhado = fstat(fd, &aberto) == 0;
        if (olhado && mesmo_ficheiro(aberto, de))
            return fd;
        const int erro_do_olhar = errno;
        close(fd);
        if (!olhado) {
            porque = falha::ficheiro;
            errno = erro_do_olhar;
            return -1;
        }
        // The name was replaced since step 1.
    }
    porque = falha::substituido;
    return -1;
}

int abre_ficheiro(int modo, const char *rotulo, bool *esperou_em_vao)
{
    if (esperou_em_vao != nullptr)
        *esperou_em_vao = false;
    falha porque;
    int segundos = 0;
    int fd = abre(modo, porque, segundos);
    if (fd != -1)
        fd = fora_das_normais(fd);
    // Opened with O_NONBLOCK, the file is then used as any reader or writer uses it.
    if (const int estado = fd == -1 ? 0 : fcntl(fd, F_GETFL);
        fd != -1 && (estado == -1 || fcntl(fd, F_SETFL, estado & ~O_NONBLOCK) == -1)) {
        const int erro = errno;
        close(fd);
        errno = erro;
        fd = -1;
        porque = falha::ficheiro;
    }
    if (fd != -1)
        return fd;
    switch (porque) {
    case falha::abertura:
        reporta(rotulo, errno);
        break;
    case falha::ficheiro:
        reporta(nome_ficheiro, errno);
        break;
    case falha::nao_regular:
        reporta_texto(nome_ficheiro, "not a regular file");
        break;
    case falha::substituido:
        reporta_texto(nome_ficheiro, "replaced %d times while this run opened it", substituicoes);
        break;
    case falha::arrendado:
        reporta_texto(nome_ficheiro, "still leased after %d seconds: a lease holder keeps taking the file back", segundos);
        if (esperou_em_vao != nullptr)
            *esperou_em_vao = true;
        break;
    }
    return -1;
}
