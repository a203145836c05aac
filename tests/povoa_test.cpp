// povoa run end to end: the bytes it appends, and that only whole records of
// its own ever reach the file, whatever goes wrong.
#include "apoio.h"
#include "bench/ingenuo.h"
#include "falhas.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t registos_teste = POVOA_TESTE_REGISTOS;
const std::string a_escrever = "A ESCREVER ...\n";

// The next `registos` records as the plain generator makes them from the
// library's rand(), already seeded.
std::string continua(size_t registos)
{
    std::string bytes;
    bytes.reserve(registos * sizeof(medicamento));
    for (size_t i = 0; i < registos; ++i) {
        const medicamento r = registo_ingenuo();
        bytes.append(reinterpret_cast<const char *>(&r), sizeof r);
    }
    return bytes;
}

std::string esperado(unsigned semente, size_t registos = registos_teste)
{
    srand(semente);
    return continua(registos);
}

opcoes semente(unsigned s, std::function<void()> depois = {})
{
    return {.antes_de_exec = depois, .ambiente = {{"POVOA_SEMENTE", std::to_string(s)}}};
}

class Povoa : public Ambiente {
protected:
    execucao povoa(const opcoes &o = {}) { return corre(POVOA_TESTE, {}, o); }

    // Starts a long run and returns it once BD.bin has grown past a few
    // blocks, the run still writing; -1 when it ended first.
    pid_t lanca_longo(const opcoes &o, int vez = 0)
    {
        const pid_t pid = lanca(POVOA_LONGO, {}, o, vez);
        struct stat st {};
        int estado = 0;
        while (stat(bd().c_str(), &st) != 0 || st.st_size < 2 * bytes_por_peca)
            if (waitpid(pid, &estado, WNOHANG) == pid)
                return -1;
        return pid;
    }
};

// The first record of a run of `semente` with a letter whose draw r is
// `rara`, or -1.
int64_t primeiro_com(unsigned semente, bool (*rara)(uint32_t r))
{
    srand(semente);
    for (size_t i = 0; i < registos_teste; ++i) {
        bool encontrado = false;
        for (int k = 0; k < 11; ++k)
            encontrado |= rara(static_cast<uint32_t>(rand()));
        rand();
        if (encontrado)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// A draw whose letter changes if the word's low bit, which is not part of
// the draw, were kept: floor(26 w / 2^32) differs for w = 2 r and 2 r + 1.
bool baixo_muda(uint32_t r)
{
    return (uint64_t{2 * r} * 26 >> 32) != (uint64_t{2 * r + 1} * 26 >> 32);
}

// A draw just past a letter boundary, whose last three bits carry it over
// (the vector code's letters, taken from the draw less those bits, are
// then made again).
bool transporte(uint32_t r)
{
    return (uint64_t{r} * 13 >> 30) != (uint64_t{r & ~7u} * 13 >> 30);
}

// A letter that carries over by the most its last three bits can add
// (floor(13 * 7 / 8) = 11) from the lowest sum that can carry, 2^27 - 11:
// the vector code must make it again, though by one less it would not.
bool transporte_justo(uint32_t r)
{
    constexpr uint32_t baixos = (uint32_t{1} << 27) - 1;
    return ((r >> 3) * 13 & baixos) == baixos - 10 && (r & 7) == 7;
}

TEST_F(Povoa, RecordsAreThoseOfSrandAndRandForEverySeed)
{
    // Seeds 0 and 1 seed alike; 2^31 and 2^32 - 1 are the seed's extremes.
    // Seed 40 reaches a draw where the low bit would change a letter, seed
    // 178 a letter that the vector code must make again; with 100,003
    // records, every run's last piece ends in records made one at a time.
    static_assert(registos_teste % 8 != 0);
    EXPECT_EQ(primeiro_com(40, baixo_muda), 61691);
    EXPECT_EQ(primeiro_com(178, transporte), 1938);
    // The tightest carries, in different lanes and passes (of 24,960
    // records, 8 stretches of 3,120): seed 1769's is the sixth letter of
    // record 16,153 (stretch 5 of the first pass), 3725's the first of
    // record 35,226 (stretch 3 of the second), 1300's the third of record
    // 98,963 (stretch 7 of the second piece's first pass).
    EXPECT_EQ(primeiro_com(1769, transporte_justo), 16153);
    EXPECT_EQ(primeiro_com(3725, transporte_justo), 35226);
    EXPECT_EQ(primeiro_com(1300, transporte_justo), 98963);
    // The processor's widest vector code (AVX2 on an x86-64 that has it),
    // then the portable build of the same code.
    for (const bool portavel : {false, true}) {
        for (const unsigned s : {0u, 1u, 40u, 178u, 1769u, 3725u, 1300u, 2147483648u, 4294967295u, 1765000000u}) {
            unlink(bd().c_str());
            opcoes o = semente(s);
            if (portavel)
                o.ambiente.push_back({"POVOA_SEM_AVX2", "1"});
            EXPECT_EQ(povoa(o), (execucao{0, a_escrever, ""})) << s;
            EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(s))) << "seed " << s << (portavel ? ", portable" : "");
        }
    }
    // The same bytes when every draw comes from rand() itself, as on a C
    // library whose rand() the program does not know.
    unlink(bd().c_str());
    EXPECT_EQ(corre(POVOA_RAND, {}, semente(2147483648u)).estado, 0);
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(2147483648u)));
    EXPECT_TRUE(conjuntos().empty());
}

TEST_F(Povoa, AnotherLibrarysRandIsFollowedNotRestated)
{
    const auto alheio = [](unsigned s) {
        return semente(s, [] {
            precarrega(RAND_ALHEIO);
        });
    };
    EXPECT_EQ(povoa(alheio(9)).estado, 0);
    const std::string verificado = le_ficheiro(bd());
    ASSERT_EQ(unlink(bd().c_str()), 0);
    EXPECT_EQ(corre(POVOA_RAND, {}, alheio(9)).estado, 0);
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), verificado)) << "the records are not those of the library's rand()";
    EXPECT_FALSE(verificado == esperado(9)) << "the preloaded rand() was not used";
}

TEST_F(Povoa, DrawsComeFromTheRestatementNotFromRand)
{
    // Were the restatement's start-up check to fail here, every draw would
    // come from rand(): the same bytes at many times the CPU. On glibc the
    // run calls rand() only for that check, a few dozen times, not once for
    // each of its 1,200,036 draws. Seed 0, which srand takes as 1, too.
    const std::string contagem = dir + "/.saida/rand";
    for (const unsigned s : {0u, 1u, 5u}) {
        unlink(bd().c_str());
        EXPECT_EQ(povoa(semente(s, [contagem] {
                      precarrega(RAND_CONTADO);
                      setenv("RAND_CONTAGEM", contagem.c_str(), 1);
                  })).estado,
                  0);
        EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(s))) << "seed " << s;
        const std::string chamadas = le_ficheiro(contagem);
        ASSERT_FALSE(chamadas.empty()) << "the preloaded rand() did not report";
        EXPECT_GT(std::stoul(chamadas), 0u) << "the start-up check did not run, seed " << s;
        EXPECT_LT(std::stoul(chamadas), 1000u) << "the draws came from rand(), seed " << s;
    }
}

TEST_F(Povoa, SeedIsTheTimeAndNewFileModeIsLessTheUmask)
{
    // The file is made 0666 less the umask: under 0, 002 and 027 a mode of
    // 0644 or 0600 would show. The last run is seeded by the time.
    for (const auto &[mascara, modo] : {std::pair{0u, 0666u}, std::pair{002u, 0664u}, std::pair{027u, 0640u}}) {
        unlink(bd().c_str());
        opcoes o = semente(1, [m = mascara] { umask(m); });
        if (mascara == 027u)
            o.ambiente.clear();
        const unsigned antes = static_cast<unsigned>(time(nullptr));
        EXPECT_EQ(povoa(o).estado, 0);
        const unsigned depois = static_cast<unsigned>(time(nullptr));
        struct stat st;
        ASSERT_EQ(stat(bd().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, modo) << "umask " << mascara;
        unsigned s = o.ambiente.empty() ? antes : 1;
        while (s < depois && le_ficheiro(bd()) != esperado(s))
            ++s;
        EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(s))) << "no second from " << antes << " to " << depois;
    }
}

// What a run says of the partial record it cut off the end of the file.
std::string cortado(size_t bytes, size_t inteiros)
{
    return "BD.bin: cut off " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes") +
           " of a partial record at the end, left by an interrupted write; " + std::to_string(inteiros) +
           (inteiros == 1 ? " whole record kept" : " whole records kept") + "\n";
}

TEST_F(Povoa, AppendsAfterTheWholeRecordsThereCuttingOffAPartialOne)
{
    // The old records stay as they are, whatever their states; appended
    // after stray bytes, every new record would be read shifted. Two runs
    // with one seed, as in the same second, append identical blocks.
    const std::string tres = registo("abc", 1, 2, 1) + registo("def", 3, 4, 0) + registo("ghi", 5, 6, 7);
    for (const auto &[inteiros, a_mais] : {std::pair{tres, std::string()}, std::pair{tres, std::string("\x01\x02\x03\x04\x05")},
                                           std::pair{tres.substr(0, sizeof(medicamento)), std::string("\x09")}}) {
        escreve_ficheiro(bd(), inteiros + a_mais);
        const std::string cortados = a_mais.empty() ? "" : cortado(a_mais.size(), inteiros.size() / sizeof(medicamento));
        EXPECT_EQ(povoa(semente(1)), (execucao{0, a_escrever, cortados}));
        EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), inteiros + esperado(1)));
    }
    EXPECT_EQ(povoa(semente(1)), (execucao{0, a_escrever, ""}));
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), tres.substr(0, sizeof(medicamento)) + esperado(1) + esperado(1)));
}

TEST_F(Povoa, FailedCutOfAPartialRecordLeavesTheFileAsItWas)
{
    // A cut that fails leaves the file as it was and appends nothing.
    const std::string base = registo("abc", 1, 2, 1) + registo("def", 3, 4, 1) + "\x01\x02\x03\x04\x05";
    escreve_ficheiro(bd(), base);
    const execucao e = povoa(semente(1, [] {
#ifdef SYS_ftruncate64
        falha_chamada({SYS_ftruncate, SYS_ftruncate64}, EIO);  // 32-bit hosts: 64-bit offsets
#else
        falha_chamada({SYS_ftruncate}, EIO);
#endif
    }));
    EXPECT_EQ(e, (execucao{255, "", "BD.bin: Input/output error; the partial record at the end (5 bytes) was not "
                                    "cut off and nothing was appended\n"}));
    EXPECT_EQ(le_ficheiro(bd()), base);
}

TEST_F(Povoa, RunKilledWhileWritingIsFollowedByAWholeRun)
{
    // SIGKILL stops a write at a page boundary, which is rarely a record
    // boundary: up to eight kills, for one that leaves a partial record.
    struct stat st {};
    std::string tamanhos;
    for (int vez = 0; vez < 8; ++vez) {
        unlink(bd().c_str());
        // A run that ended before it could be killed (a busy machine) left
        // whole records: another try.
        if (const pid_t pid = lanca_longo(semente(11), vez); pid != -1) {
            kill(pid, SIGKILL);
            EXPECT_EQ(espera(pid, {}, vez).sinal, SIGKILL);
        }
        ASSERT_EQ(stat(bd().c_str(), &st), 0);
        tamanhos += ' ';
        tamanhos += std::to_string(st.st_size);
        if (st.st_size % tamanho_registo != 0)
            break;
    }
    std::cout << "sizes left by the killed runs:" << tamanhos << "\n";
    const size_t inteiros = static_cast<size_t>(st.st_size / tamanho_registo),
                 a_mais = static_cast<size_t>(st.st_size % tamanho_registo);
    const std::string deixado = le_ficheiro(bd()).substr(0, inteiros * sizeof(medicamento));
    ASSERT_TRUE(deixado == esperado(11, inteiros)) << "the killed run's whole records are not its own";

    EXPECT_EQ(povoa(semente(12)), (execucao{0, a_escrever, a_mais ? cortado(a_mais, inteiros) : ""}));
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), deixado + esperado(12)));
}

TEST_F(Povoa, OptionsAnswerWithoutTouchingTheDatabase)
{
    // The commonest ways of asking a program what it does must not append
    // half a gigabyte, nor create the file.
    const std::string uso = "usage: povoa [--help | --version]\nAppends " + std::to_string(registos_teste) +
                            " random medicines to BD.bin in the current directory, creating the\n"
                            "file when needed. Arguments that do not begin with '-' are ignored.\n";
    const std::pair<std::vector<std::string>, execucao> casos[] = {
        {{"--help"}, {0, uso, ""}},
        {{"ignorado", "--help", "-x"}, {0, uso, ""}},
        {{"--version"}, {0, "povoa (farmacia) " FARMACIA_VERSAO "\n", ""}},
        {{"-h"}, {2, "", "povoa: unrecognized option '-h'\n" + uso}},
        {{"--", "x"}, {2, "", "povoa: unrecognized option '--'\n" + uso}},
        {{"-"}, {2, "", "povoa: unrecognized option '-'\n" + uso}},
    };
    for (const auto &[argumentos, resposta] : casos) {
        EXPECT_EQ(corre(POVOA_TESTE, argumentos), resposta) << argumentos[0];
        EXPECT_FALSE(std::filesystem::exists(bd())) << argumentos[0];
    }
    EXPECT_EQ(corre(POVOA_TESTE, {"--help"}, {.stdout_para = "/dev/full"}).estado, 255);
}

TEST_F(Povoa, MessageNeverLandsInTheDatabase)
{
    // With standard output closed the file would otherwise be opened on
    // descriptor 1 and the message appended to it, before the records.
    EXPECT_EQ(povoa(semente(5, [] { close(STDOUT_FILENO); })), (execucao{255, "", "stdout: Bad file descriptor\n"}));
    EXPECT_EQ(le_ficheiro(bd()), "");
    EXPECT_EQ(povoa({.stdout_para = "/dev/full"}), (execucao{255, "", "stdout: No space left on device\n"}));
    EXPECT_EQ(le_ficheiro(bd()), "");
    // `povoa | true`: a message that nobody reads is a failure, not a death.
    EXPECT_EQ(povoa({.antes_de_exec = [] { tubo_fechado(STDOUT_FILENO); }}), (execucao{255, "", "stdout: Broken pipe\n"}));
    EXPECT_EQ(le_ficheiro(bd()), "");
}

TEST_F(Povoa, FileSizeLimitEndsTheRunOnAWholeRecordAfterTheOldOnes)
{
    // Past the limit the system would otherwise kill the run with SIGXFSZ
    // just after writing part of a record. The cut back is measured from
    // where this run began: from the start of the file, or in 32 bits, it
    // would take old records with it. Databases of 3 records, of 80,000,000
    // (2.24 GB, past 2^31 bytes) and of 160,000,000 (4.48 GB, past 2^32),
    // the large ones sparse, with a record of their own at the end.
    for (const int64_t antigos : {int64_t{3}, int64_t{80'000'000}, int64_t{160'000'000}}) {
        const std::string ultimo = registo("velho", 1, 2, 0);
        const int fd = open(bd().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(pwrite(fd, ultimo.data(), ultimo.size(), (antigos - 1) * tamanho_registo), tamanho_registo);
        const int64_t limite = antigos * tamanho_registo + 1000003;
        const execucao e = povoa(semente(7, [limite] {
            const rlimit r{static_cast<rlim_t>(limite), static_cast<rlim_t>(limite)};
            setrlimit(RLIMIT_FSIZE, &r);
        }));
        EXPECT_EQ(e, (execucao{255, a_escrever, "BD.bin: File too large\n"}));
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        const size_t novos = 1000003 / sizeof(medicamento);
        EXPECT_EQ(st.st_size, (antigos + static_cast<int64_t>(novos)) * tamanho_registo) << antigos << " old records";
        std::string depois((1 + novos) * sizeof(medicamento), '\0');
        ASSERT_EQ(pread(fd, depois.data(), depois.size(), (antigos - 1) * tamanho_registo), static_cast<ssize_t>(depois.size()));
        close(fd);
        EXPECT_TRUE(mesmos_registos(depois, ultimo + esperado(7, novos))) << antigos << " old records";
    }
}

TEST_F(Povoa, FullDiskIsReportedAndCutBackToAWholeRecord)
{
    const int raiz = tmpfs_solto("1m");
    if (raiz == -1)
        GTEST_SKIP() << "no tmpfs may be mounted here (" << std::strerror(errno)
                     << "): the full-disk test is skipped";
    const std::string disco = raiz_de(raiz);

    // The database lives on the small disk; the run's output does not.
    const std::string base = registo("abc", 1, 2, 1) + registo("def", 3, 4, 0);
    escreve_ficheiro(disco + "/BD.bin", base);
    ASSERT_EQ(symlink((disco + "/BD.bin").c_str(), bd().c_str()), 0);
    // The write that fails part-way is cut back to the last whole record;
    // the records written before it stay.
    // So it is when the report cannot be written (`povoa 2>&1 | head -n 1`).
    const std::pair<opcoes, execucao> casos[] = {
        {semente(7), {255, a_escrever, "BD.bin: No space left on device\n"}},
        {semente(7, [] { tubo_fechado(STDERR_FILENO); }), {255, a_escrever, ""}},
    };
    for (const auto &[o, resposta] : casos) {
        escreve_ficheiro(disco + "/BD.bin", base);
        EXPECT_EQ(povoa(o), resposta);
        const std::string bytes = le_ficheiro(disco + "/BD.bin");
        ASSERT_EQ(bytes.size() % sizeof(medicamento), 0u) << bytes.size();
        const size_t novos = (bytes.size() - base.size()) / sizeof(medicamento);
        EXPECT_TRUE(novos > 0 && novos < registos_teste) << novos;
        EXPECT_TRUE(mesmos_registos(bytes, base + esperado(7, novos)));
    }
    close(raiz);
}

// Options for a run whose writes to BD.bin are logged to `diario` and that
// raises `sinal` after its `k`-th one (k = 0: never).
opcoes vistas(unsigned s, const std::string &diario, int k = 0, int sinal = 0, std::function<void()> depois = {})
{
    opcoes o = semente(s, [depois] {
        precarrega(ESCRITAS_VISTAS);
        if (depois)
            depois();
    });
    o.ambiente.insert(o.ambiente.end(), {{"ESCRITAS_DIARIO", diario}, {"ESCRITAS_DEPOIS", std::to_string(k) + " " + std::to_string(sinal)}});
    return o;
}

TEST_F(Povoa, WritesArePiecesOfTwoMebibytesAtTheirBoundaries)
{
    // The first write reaches the first 2 MiB boundary past the file's end,
    // the others are whole pieces, the last ends the run: 2,800,084 bytes
    // after an empty file and after one of 3 records.
    const std::string diario = dir + "/.saida/escritas";
    const std::string base = registo("abc", 1, 2, 0) + registo("def", 3, 4, 1) + registo("ghi", 5, 6, 7);
    for (const std::string &antes : {std::string(), base}) {
        escreve_ficheiro(bd(), antes);
        unlink(diario.c_str());
        const execucao e = povoa(vistas(5, diario));
        EXPECT_EQ((execucao{e.estado, e.saida, erros_sem_o_emulador(e.erros)}), (execucao{0, a_escrever, ""}));
        const int64_t a = static_cast<int64_t>(antes.size()), total = static_cast<int64_t>(registos_teste) * tamanho_registo;
        EXPECT_EQ(le_ficheiro(diario), std::to_string(a) + " " + std::to_string(bytes_por_peca - a) + "\n" +
                                           std::to_string(bytes_por_peca) + " " + std::to_string(total - (bytes_por_peca - a)) + "\n");
        EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), antes + esperado(5))) << antes.size() << " bytes before";
    }
}

// The signals whose default action ends a program, as the kernel acts on
// them: each raised in a child that takes the default action. Left out: those
// that the C library keeps for itself (below SIGRTMIN), SIGKILL, and those
// that a program's own faults raise.
std::vector<int> sinais_que_terminam()
{
    std::vector<int> sinais;
    for (int sinal = 1; sinal <= SIGRTMAX; ++sinal) {
        if ((sinal > 31 && sinal < SIGRTMIN) || sinal == SIGKILL ||
            sinal == SIGSEGV || sinal == SIGBUS || sinal == SIGFPE || sinal == SIGILL || sinal == SIGTRAP || sinal == SIGSYS)
            continue;
        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit sem_core{0, 0};
            setrlimit(RLIMIT_CORE, &sem_core);
            signal(sinal, SIG_DFL);
            sigset_t so;
            sigemptyset(&so);
            sigaddset(&so, sinal);
            sigprocmask(SIG_UNBLOCK, &so, nullptr);
            raise(sinal);
            _exit(0);
        }
        int estado = 0;
        waitpid(pid, &estado, WUNTRACED);
        if (WIFSTOPPED(estado)) {
            kill(pid, SIGKILL);
            waitpid(pid, &estado, 0);
        } else if (WIFSIGNALED(estado) && WTERMSIG(estado) == sinal) {
            sinais.push_back(sinal);
        }
    }
    return sinais;
}

TEST_F(Povoa, EverySignalThatEndsTheRunEndsItBetweenTwoPiecesOnWholeRecords)
{
    // The first piece ends 8 bytes into record 74,898. The run is stopped
    // there and sent the signal: it writes the 20 bytes that complete the
    // record, and only then dies of it. Killed there, it would leave part of
    // a record. SIGPIPE and SIGXFSZ, which the run ignores, and SIGHUP under
    // nohup, leave it going to the end.
    const std::string diario = dir + "/.saida/escritas";
    const auto sem_core = [] {
        const rlimit r{0, 0};
        setrlimit(RLIMIT_CORE, &r);
    };
    const std::vector<int> sinais = sinais_que_terminam();
    EXPECT_GE(sinais.size(), 40u) << "the standard signals and the real-time ones";
    const auto corre_com = [&](int sinal, const std::function<void()> &antes) {
        unlink(bd().c_str());
        unlink(diario.c_str());
        const pid_t pid = lanca(POVOA_TESTE, {}, vistas(6, diario, 1, SIGSTOP, antes));
        int estado = 0;
        EXPECT_EQ(waitpid(pid, &estado, WUNTRACED), pid);
        EXPECT_TRUE(WIFSTOPPED(estado)) << "signal " << sinal;
        kill(pid, sinal);
        kill(pid, SIGCONT);
        execucao e = espera(pid);
        e.erros = erros_sem_o_emulador(e.erros);
        return e;
    };
    for (const int sinal : sinais) {
        const execucao e = corre_com(sinal, sem_core);
        if (sinal == SIGPIPE || sinal == SIGXFSZ) {
            EXPECT_EQ(e, (execucao{0, a_escrever, ""})) << "signal " << sinal;
            EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(6))) << "signal " << sinal;
            continue;
        }
        EXPECT_EQ(e, (execucao{-1, a_escrever, "", sinal}));
        EXPECT_EQ(le_ficheiro(diario), "0 " + std::to_string(bytes_por_peca) + "\n" + std::to_string(bytes_por_peca) + " 20\n") << "signal " << sinal;
        EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(6, 74899))) << "signal " << sinal;
    }
    EXPECT_EQ(corre_com(SIGHUP, [] { signal(SIGHUP, SIG_IGN); }), (execucao{0, a_escrever, ""}));
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(6)));

    // Where the completing write fails (here past a file size limit, 10
    // bytes in), the torn record is cut off: the run still dies of the signal.
    unlink(bd().c_str());
    unlink(diario.c_str());
    const execucao e = povoa(vistas(6, diario, 1, SIGTERM, [] {
        const rlimit r{static_cast<rlim_t>(bytes_por_peca + 10), static_cast<rlim_t>(bytes_por_peca + 10)};
        setrlimit(RLIMIT_FSIZE, &r);
    }));
    EXPECT_EQ(e.sinal, SIGTERM);
    EXPECT_EQ(erros_sem_o_emulador(e.erros), "BD.bin: File too large\n");
    EXPECT_EQ(le_ficheiro(diario), "0 " + std::to_string(bytes_por_peca) + "\n" + std::to_string(bytes_por_peca) + " 10\n");
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(6, 74898)));
}

TEST_F(Povoa, SearchBetweenTwoPiecesNeverSeesTheTornRecord)
{
    // Stopped after its second piece, the run has left the file 16 bytes
    // into record 149,796: its name is there, its numbers are not. No search
    // or state change may take it for a record (of state 0, stock 0) until
    // the run goes on and completes it.
    const std::string diario = dir + "/.saida/escritas";
    const pid_t pid = lanca(POVOA_LONGO, {}, vistas(8, diario, 2, SIGSTOP));
    int estado = 0;
    ASSERT_EQ(waitpid(pid, &estado, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(estado)) << "the run ended before its second piece";
    const std::string registos = esperado(8, 149797);
    ASSERT_EQ(le_ficheiro(bd()), registos.substr(0, 2 * bytes_por_peca));
    const medicamento &r = *reinterpret_cast<const medicamento *>(&registos[149796 * sizeof(medicamento)]);
    const std::string rasgado(nome_de(r));
    ASSERT_EQ(registos.find(rasgado + std::string(5, '\0')), 149796 * sizeof(medicamento))
        << "the torn record's name is not the run's first of that name";
    const opcoes breve{.segundos = 20};
    EXPECT_EQ(corre(PROCURA, {rasgado}, breve).saida, "Medicamento Inexistente\n");
    EXPECT_EQ(corre(ALTERNA, {rasgado}, breve), (execucao{0, "", ""}));
    EXPECT_EQ(le_ficheiro(bd()), registos.substr(0, 2 * bytes_por_peca));
    kill(pid, SIGCONT);
    EXPECT_EQ(espera(pid).estado, 0);
    EXPECT_EQ(corre(PROCURA, {rasgado}, breve).saida, encontrado(rasgado, 100, ordem_do_ficheiro(r.vendas)));
}

TEST_F(Povoa, OneGeneratorAtATimeAndTheOthersNeverWait)
{
    // Even a shared lock held elsewhere on povoa's byte keeps a run
    // waiting: it takes its lock for writing.
    const int fd = open(bd().c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_NE(fd, -1);
    constexpr off_t byte_do_povoa = 9223372036854775805;
    ASSERT_TRUE(tranca_em(fd, F_RDLCK, byte_do_povoa, 1));
    const pid_t pid = lanca(POVOA_TESTE, {}, semente(3));
    ASSERT_TRUE(espera_tranca(bd())) << "the run never waited for the lock";
    // Waiting for the lock, it has printed and written nothing.
    EXPECT_EQ(le_ficheiro(dir + "/.saida/out0"), "");
    EXPECT_EQ(le_ficheiro(bd()), "");

    // Searches and state changes do not take the generator's lock.
    const opcoes breve{.segundos = 10};
    EXPECT_EQ(espera(lanca(PROCURA, {"abc"}, breve, 1), breve, 1).saida, "Medicamento Inexistente\n");
    EXPECT_EQ(espera(lanca(ALTERNA, {"abc"}, breve, 2), breve, 2).estado, 0);

    // The size is checked once the lock is taken, so what the holder left
    // is what the waiting run sees.
    ASSERT_EQ(write(fd, "abcde", 5), 5);
    ASSERT_TRUE(tranca_em(fd, F_UNLCK, byte_do_povoa, 1));
    EXPECT_EQ(espera(pid), (execucao{0, a_escrever, cortado(5, 0)}));
    close(fd);
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), esperado(3)));

    // A file replaced while a run waits (a restore from a copy) is the one
    // appended to: the run's records never go to a file that the name no
    // longer leads to. A lock on the whole file, as alterna up to 1.0.5
    // took, holds it off too.
    const std::string velho = registo("abc", 1, 2, 1);
    escreve_ficheiro(bd(), velho);
    const int antigo = open(bd().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(tranca_em(antigo, F_WRLCK));
    const pid_t apos = lanca(POVOA_TESTE, {}, semente(3));
    ASSERT_TRUE(espera_tranca(bd())) << "the run never waited for the lock";
    escreve_ficheiro(dir + "/copia", velho);
    ASSERT_EQ(rename((dir + "/copia").c_str(), bd().c_str()), 0);
    close(antigo);
    EXPECT_EQ(espera(apos), (execucao{0, a_escrever, ""}));
    EXPECT_TRUE(mesmos_registos(le_ficheiro(bd()), velho + esperado(3)));

    // Two long runs started together append one after the other, each
    // run's blocks together.
    unlink(bd().c_str());
    const pid_t um = lanca(POVOA_LONGO, {}, semente(21), 3), outro = lanca(POVOA_LONGO, {}, semente(22), 4);
    EXPECT_EQ(espera(um, {}, 3).estado, 0);
    EXPECT_EQ(espera(outro, {}, 4).estado, 0);
    const std::string a = esperado(21, POVOA_LONGO_REGISTOS), b = esperado(22, POVOA_LONGO_REGISTOS);
    const std::string bytes = le_ficheiro(bd());
    EXPECT_TRUE(bytes == a + b || bytes == b + a) << "the two runs' records are interleaved";
}

TEST_F(Povoa, FullRunCreatesTheDatabaseOfTheSecondsSeed)
{
    const unsigned antes = static_cast<unsigned>(time(nullptr));
    EXPECT_EQ(corre(POVOA, {"argumentos", "ignorados"}, {.segundos = 120}), (execucao{0, a_escrever, ""}));
    const unsigned depois = static_cast<unsigned>(time(nullptr));

    // The seed whose first record the file begins with, then every record
    // compared, a part at a time.
    std::ifstream f(bd(), std::ios::binary);
    std::string parte(sizeof(medicamento), '\0');
    f.read(parte.data(), static_cast<std::streamsize>(parte.size()));
    unsigned s = antes;
    while (s < depois && esperado(s, 1) != parte)
        ++s;
    srand(s);
    f.seekg(0);
    constexpr size_t por_parte = 1 << 16;
    for (size_t feitos = 0; feitos < POVOA_REGISTOS; feitos += por_parte) {
        parte.resize(std::min<size_t>(por_parte, POVOA_REGISTOS - feitos) * sizeof(medicamento));
        f.read(parte.data(), static_cast<std::streamsize>(parte.size()));
        ASSERT_TRUE(mesmos_registos(parte.substr(0, static_cast<size_t>(f.gcount())), continua(parte.size() / sizeof(medicamento))))
            << "from record " << feitos << ", seed " << s << " of " << antes << " to " << depois;
    }
    EXPECT_EQ(f.peek(), EOF) << "more than " << POVOA_REGISTOS << " records";
}

}  // namespace
