// The programs' waits where users run them: a run stopped and continued
// while it waits for its semaphore, a file under another process's lease,
// and two runs of alterna that share the file but not the semaphore, as in
// two containers.
#include "apoio.h"

#include "common/ipc.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <set>
#include <tuple>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Tranca = Ambiente;

// Whether the run `pid` is still running; an ended one is left to espera.
bool corre_ainda(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

TEST_F(Tranca, StoppedAndContinuedRunGoesOnWaitingForTheSemaphore)
{
    const std::tuple<const char *, int, int, std::string> casos[] = {
        {PROCURA, chaves.procura, SIGSTOP, encontrado("abc", 1, 2)},
        {ALTERNA, chaves.alterna, SIGTSTP, apagado_msg},
    };
    for (const auto &[programa, chave, sinal, saida] : casos) {
        escreve_ficheiro(bd(), registo("abc", 1, 2, 1));
        const int id = conjunto_preso(chave);
        // In a process group of its own, whose parent is in another group of
        // the session: a terminal's stop (SIGTSTP) sent to an orphaned group
        // would be discarded.
        const pid_t pid = lanca(programa, {"abc"}, {.antes_de_exec = [] { setpgid(0, 0); }});
        EXPECT_TRUE(espera_no_semaforo(id)) << programa;
        kill(pid, sinal);
        EXPECT_TRUE(parado(pid)) << programa;
        kill(pid, SIGCONT);
        EXPECT_TRUE(espera_no_semaforo(id)) << programa << " did not wait again";
        EXPECT_TRUE(corre_ainda(pid)) << programa;
        EXPECT_EQ(le_ficheiro(dir + "/.saida/out0"), "") << programa << " went on without the lock";
        ASSERT_EQ(semctl(id, 0, SETVAL, semun{.val = 1}), 0);
        EXPECT_EQ(espera(pid), (execucao{0, saida, ""})) << programa;
        EXPECT_EQ(semctl(id, 0, GETVAL), 1) << programa;
    }
}

TEST_F(Tranca, FileUnderALeaseIsWaitedForNotTakenForMissing)
{
    // A write lease conflicts with every open, a read lease with an open for
    // writing. The holder gives its lease up when the kernel asks, as a
    // file server breaks an oplock or a delegation. So it is wherever the
    // run waits: /proc as it is, or hidden (a bare chroot), where the run
    // cannot wait through it.
    const std::tuple<int, const char *, std::string> casos[] = {
        {F_RDLCK, ALTERNA, apagado_msg},
        {F_WRLCK, ALTERNA, recuperado_msg},
        {F_WRLCK, PROCURA, encontrado("abc", 1, 2)},
        {F_WRLCK, POVOA_TESTE, "A ESCREVER ...\n"},
    };
    escreve_ficheiro(bd(), registo("abc", 1, 2, 1));
    sigset_t quebra;  // the signal with which the kernel asks for the lease
    sigemptyset(&quebra);
    sigaddset(&quebra, SIGIO);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &quebra, nullptr), 0);
    std::vector<std::string> procs = {""};
    if (pode_trocar_proc())
        procs.push_back("vazio");
    for (const std::string &proc : procs) {
        for (const auto &[lease, programa, saida] : casos) {
            const int fd = open(bd().c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(fcntl(fd, F_SETLEASE, lease), 0) << "no lease could be taken";
            const pid_t pid = lanca(programa, {"abc"}, {.antes_de_exec = [proc] {
                                        if (!proc.empty())
                                            troca_proc(proc);
                                    }});
            const timespec limite = {20, 0};
            EXPECT_EQ(sigtimedwait(&quebra, nullptr, &limite), SIGIO) << "the lease was never asked for";
            EXPECT_EQ(fcntl(fd, F_SETLEASE, F_UNLCK), 0);
            close(fd);
            EXPECT_EQ(do_programa(espera(pid)), (execucao{0, saida, ""})) << lease << programa << " /proc " << proc;
        }
    }
    sigprocmask(SIG_UNBLOCK, &quebra, nullptr);
}

// The kernel's lease-break-time, `segundos` while this lives where it may
// be written (by root), and as it was afterwards.
class TempoDeQuebra {
public:
    explicit TempoDeQuebra(int segundos) : antes(le_ficheiro(caminho))
    {
        std::ofstream f(caminho);
        f << segundos;
        f.close();
        escrito = f.good();
    }
    ~TempoDeQuebra()
    {
        if (escrito)
            std::ofstream(caminho) << antes;
    }
    int segundos() const { return std::stoi(le_ficheiro(caminho)); }

private:
    static constexpr const char *caminho = "/proc/sys/fs/lease-break-time";
    std::string antes;
    bool escrito = false;
};

TEST_F(Tranca, LeaseTakenBackAtOnceEndsTheWaitWithinItsBound)
{
    // The holder, a process of its own, gives its write lease up on each
    // break and takes a new one at once, as often as it may, saying so on a
    // pipe each time. A run that keeps its place behind the break (Linux 6)
    // opens; one that loses it (Linux 5.10 for a read) gives up after the
    // kernel's lease-break-time and its margin of 5 seconds, saying why.
    const TempoDeQuebra quebra(3);
    const int bound = quebra.segundos() + 5;
    escreve_ficheiro(bd(), registo("abc", 1, 2, 1));
    int tomada[2];
    ASSERT_EQ(pipe(tomada), 0);
    // Never blocked by a full pipe, where the lease is taken back thousands of times.
    ASSERT_EQ(fcntl(tomada[1], F_SETFL, O_NONBLOCK), 0);
    const pid_t dono = fork();
    if (dono == 0) {
        sigset_t sinais;
        sigemptyset(&sinais);
        sigaddset(&sinais, SIGIO);
        sigaddset(&sinais, SIGTERM);
        sigprocmask(SIG_BLOCK, &sinais, nullptr);
        const int fd = open(bd().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1 || fcntl(fd, F_SETLEASE, F_WRLCK) == -1 || write(tomada[1], "x", 1) != 1)
            _exit(100);
        for (;;) {
            if (sigwaitinfo(&sinais, nullptr) == SIGTERM)
                _exit(0);
            fcntl(fd, F_SETLEASE, F_UNLCK);
            const timespec nada = {0, 0};
            while (fcntl(fd, F_SETLEASE, F_WRLCK) == -1)
                if (sigtimedwait(&sinais, nullptr, &nada) == SIGTERM)
                    _exit(0);
            if (write(tomada[1], "x", 1) != 1 && errno != EAGAIN)
                _exit(101);
        }
    }
    close(tomada[1]);
    const std::string desiste = "BD.bin: still leased after " + std::to_string(bound) +
                                " seconds: a lease holder keeps taking the file back\n";
    const std::tuple<const char *, std::string, int> casos[] = {
        {PROCURA, encontrado("abc", 1, 2), 1},
        {ALTERNA, apagado_msg, 1},
    };
    for (const auto &[programa, saida, falhou] : casos) {
        char c;
        ASSERT_EQ(read(tomada[0], &c, 1), 1) << "the lease was not taken (again)";
        const time_t inicio = time(nullptr);
        const execucao e = corre(programa, {"abc"}, {.segundos = bound + 60});
        EXPECT_TRUE(e == (execucao{0, saida, ""}) || e == (execucao{falhou, "", desiste})) << programa << ": " << ::testing::PrintToString(e);
        // Generous: the run's start and end, on a busy machine, beside its bound.
        EXPECT_LE(time(nullptr) - inicio, bound + 10) << programa << " waited past its bound";
    }
    kill(dono, SIGTERM);
    int estado = 0;
    ASSERT_EQ(waitpid(dono, &estado, 0), dono);
    EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0);
    close(tomada[0]);
}

TEST_F(Tranca, FileReplacedWhileARunWaitsForItsLockTakesTheChange)
{
    // A restore from a copy, or an editor's save, while alterna waits for
    // the lock that another run holds: the change goes to the file named
    // BD.bin, never to the one the name no longer leads to.
    const std::string base = registo("outro", 1, 1, 1) + registo("alvo", 100, 37, 1);
    std::string apagado_bd = base;
    apagado_bd[tamanho_registo + offsetof(medicamento, estado)] = 0;
    escreve_ficheiro(bd(), base);
    const int fd = open(bd().c_str(), O_RDWR | O_CLOEXEC);
    struct flock tranca {};
    tranca.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &tranca), 0);
    const pid_t pid = lanca(ALTERNA, {"alvo"});
    ASSERT_TRUE(espera_tranca(bd())) << "the run never waited for the lock";
    escreve_ficheiro(dir + "/copia", base);
    ASSERT_EQ(rename((dir + "/copia").c_str(), bd().c_str()), 0);
    close(fd);
    EXPECT_EQ(espera(pid), (execucao{0, apagado_msg, ""}));
    EXPECT_EQ(le_ficheiro(bd()), apagado_bd);
}

TEST_F(Tranca, RunsOnSetsOfTheirOwnNeverLoseAChange)
{
    // The first run stops just before its write-back; the second, whose
    // semaphore is another set (as in another container), looks for the
    // same record meanwhile. Read before the first writes, it would write
    // the same state back, and one change would be lost.
    const std::string base = registo("outro", 1, 1, 1) + registo("alvo", 100, 37, 1);
    escreve_ficheiro(bd(), base);
    const pid_t primeira = lanca(ALTERNA, {"alvo"}, {.antes_de_exec = [] {
        precarrega(ESCRITAS_VISTAS);
        setenv("ESCRITAS_ANTES", ("1 " + std::to_string(SIGSTOP)).c_str(), 1);
    }}, 0);
    ASSERT_TRUE(parado(primeira));
    const int outra_chave = chaves.propria;
    const pid_t segunda = lanca(ALTERNA, {"alvo"}, {.antes_de_exec = [outra_chave] {
        setenv("FARMACIA_CHAVE_ALTERNA", std::to_string(outra_chave).c_str(), 1);
    }}, 1);
    EXPECT_TRUE(espera_tranca(bd())) << "the second run did not wait for the first";
    kill(primeira, SIGCONT);
    execucao a = espera(primeira, {}, 0);
    a.erros = erros_sem_o_emulador(a.erros);
    EXPECT_EQ(a, (execucao{0, apagado_msg, ""}));
    EXPECT_EQ(espera(segunda, {}, 1), (execucao{0, recuperado_msg, ""}));
    EXPECT_EQ(le_ficheiro(bd()), base);
    EXPECT_EQ(semctl(semget(outra_chave, 0, 0), 0, GETVAL), 1);
}

// The locks held on the file `caminho`, not waited for: their first and last bytes.
std::set<std::pair<std::string, std::string>> trancas_de(const std::string &caminho)
{
    std::set<std::pair<std::string, std::string>> trancas;
    for (const std::string &linha : trancas_no_ficheiro(caminho))
        if (linha.find(" -> ") == std::string::npos) {
            const size_t ate = linha.rfind(' '), de = linha.rfind(' ', ate - 1);
            trancas.insert({linha.substr(de + 1, ate - de - 1), linha.substr(ate + 1)});
        }
    return trancas;
}

TEST_F(Tranca, LocksLieOnBytesNoRecordOccupiesAndHoldOffNoSearch)
{
    // Where locks are mandatory (SMB), a lock on the records refuses another
    // machine's reads of them. alterna held between its lock and its
    // write-back, povoa between two pieces: each holds one byte of its own,
    // far past the records, neither waits for the other, and a search
    // answers meanwhile.
    const std::string base = registo("abc", 1, 2, 1);
    escreve_ficheiro(bd(), base);
    const auto para = [](const char *variavel) {
        return opcoes{.antes_de_exec = [variavel] {
            precarrega(ESCRITAS_VISTAS);
            setenv(variavel, ("1 " + std::to_string(SIGSTOP)).c_str(), 1);
        }};
    };
    const pid_t alterna = lanca(ALTERNA, {"abc"}, para("ESCRITAS_ANTES"), 0);
    ASSERT_TRUE(parado(alterna)) << "alterna did not reach its write-back";
    const pid_t povoa = lanca(POVOA_TESTE, {}, para("ESCRITAS_DEPOIS"), 1);
    ASSERT_TRUE(parado(povoa)) << "povoa waited for alterna";
    EXPECT_EQ(trancas_de(bd()), (std::set<std::pair<std::string, std::string>>{
                                    {"9223372036854775805", "9223372036854775805"},
                                    {"9223372036854775806", "9223372036854775806"}}));
    EXPECT_EQ(espera(lanca(PROCURA, {"abc"}, {}, 2), {}, 2), (execucao{0, encontrado("abc", 1, 2), ""}));
    kill(alterna, SIGCONT);
    kill(povoa, SIGCONT);
    EXPECT_EQ(espera(alterna, {}, 0).saida, apagado_msg);
    EXPECT_EQ(espera(povoa, {}, 1).estado, 0);

    // 1.0.5's alterna locked the whole file, which covers alterna's byte:
    // a run of each still waits for the other.
    const int fd = open(bd().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(tranca_em(fd, F_WRLCK));
    const pid_t pid = lanca(ALTERNA, {"abc"}, {}, 3);
    ASSERT_TRUE(espera_tranca(bd())) << "the run never waited for the lock";
    EXPECT_TRUE(corre_ainda(pid));
    close(fd);
    EXPECT_EQ(espera(pid, {}, 3), (execucao{0, recuperado_msg, ""}));

    // A read refused for such a lock held elsewhere (over SMB) is tried
    // again, and the answers are those of any run.
    const opcoes recusadas{.antes_de_exec = [] { precarrega(ESCRITAS_VISTAS); },
                           .ambiente = {{"LEITURAS_RECUSADAS", "3"}, {"FARMACIA_LEITURA", "leitura"}}};
    execucao e = corre(PROCURA, {"abc"}, recusadas);
    e.erros = erros_sem_o_emulador(e.erros);
    EXPECT_EQ(e, (execucao{0, encontrado("abc", 1, 2), ""}));
    e = corre(ALTERNA, {"abc"}, recusadas);
    e.erros = erros_sem_o_emulador(e.erros);
    EXPECT_EQ(e, (execucao{0, apagado_msg, ""}));
}

}  // namespace
