/*
 * Test support for running the pharmacy programs. It builds database records byte by byte in file
 * byte order, forks and execs a program in a fresh temporary directory with its output captured
 * under .saida, and waits for it with a timeout. Ambiente::SetUp picks a free block of IPC keys
 * and exports them in the environment before Diretorio::SetUp makes the directory; TearDown
 * removes the sets and segments of those keys, then the directory. Other helpers poll /proc and
 * semaphore sets so that a test can see a run stopped, waiting for a lock or waiting in P, and
 * build namespaces and mounts for runs that need a /proc of their own.
 */
#include "apoio.h"

#include "common/ipc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

std::string registo(std::string_view nome, int32_t stock, int32_t vendas, int32_t estado)
{
    // Zero-initialized, so a short name is followed by zeros up to the field's end.
    medicamento r{};
    // A name longer than the field is cut at its size and then has no terminating zero.
    std::memcpy(r.nome, nome.data(), std::min(nome.size(), sizeof r.nome));
    // Each number is put in file order, as the programs read it back with ordem_do_ficheiro.
    r.stock = ordem_do_ficheiro(stock);
    r.vendas = ordem_do_ficheiro(vendas);
    r.estado = ordem_do_ficheiro(estado);
    return {reinterpret_cast<const char *>(&r), sizeof r};
}

// Google Test calls this to show an execucao in a failure message; the signal appears only when
// one ended the run.
void PrintTo(const execucao &e, std::ostream *os)
{
    *os << "{estado " << e.estado << ", saida " << ::testing::PrintToString(e.saida) << ", erros "
        << ::testing::PrintToString(e.erros) << (e.sinal ? ", sinal " + std::to_string(e.sinal) : "") << "}";
}

std::string encontrado(const std::string &nome, int stock, int vendas)
{
    // Mirrors procura's puts and printf calls, puts adding a newline; since procura prints at most
    // 16 characters of the name, a longer `nome` never matches.
    return "\nMedicamento Encontrado\n\nNome " + nome + "\nStock " + std::to_string(stock) + "\nVendas " +
           std::to_string(vendas) + "\n\n";
}

::testing::AssertionResult mesmos_registos(const std::string &a, const std::string &b)
{
    if (a == b)
        return ::testing::AssertionSuccess();
    // With both ranges given, a file that is a prefix of the other stops the search at its own
    // end, so the shorter length locates the difference.
    const auto onde = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    // The byte offset becomes a record index: a first difference at byte 60 gives record 60 / 28 =
    // 2, bytes 56 to 83.
    const size_t j = static_cast<size_t>(onde.first - a.begin()) / sizeof(medicamento);
    // An index at the end of the shorter file gives an empty substring there rather than an
    // exception.
    const auto r = [j](const std::string &s) { return ::testing::PrintToString(s.substr(j * sizeof(medicamento), sizeof(medicamento))); };
    return ::testing::AssertionFailure() << a.size() << " bytes against " << b.size() << "; record " << j
                                         << " differs first: " << r(a) << " against " << r(b);
}

std::string outros(int n)
{
    // For n of 0 or less the result is empty.
    std::string bytes;
    for (int i = 0; i < n; ++i)
        bytes += registo("outro", i, i, 1);
    return bytes;
}

std::string le_ficheiro(const std::string &caminho)
{
    // A file that cannot be opened reads back as an empty string.
    std::ifstream f(caminho, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void escreve_ficheiro(const std::string &caminho, const std::string &bytes)
{
    std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE here returns only from this helper; the calling test still goes on, marked as
    // failed.
    ASSERT_TRUE(f.good()) << caminho;
}

// Set by Ambiente::SetUp or ChavesReais::SetUp and read by every helper that picks out this test's
// keys.
chaves_do_teste chaves;

// Whether `chave` is one of this test's.
static bool deste_teste(int chave)
{
    // 0 is IPC_PRIVATE, never a test's key.
    return chave > 0 && (chave == chaves.procura || chave == chaves.alterna ||
                         (chave >= chaves.propria && chave < chaves.propria + chaves_proprias));
}

std::vector<conjunto> conjuntos()
{
    std::vector<conjunto> lista;
    // The kernel's list has one line per set: key, id, octal permissions, number of semaphores,
    // then further columns not read.
    std::ifstream f("/proc/sysvipc/sem");
    std::string linha;
    std::getline(f, linha);  // column names
    while (std::getline(f, linha)) {
        std::istringstream campos(linha);
        conjunto c{};
        std::string permissoes;
        campos >> c.chave >> c.id >> permissoes >> c.semaforos;
        if (!deste_teste(c.chave))
            continue;
        // The permissions are octal text: "666" becomes 0666.
        c.permissoes = std::stoi(permissoes, nullptr, 8);
        // Only semaphore 0's value is read.
        c.valor = semctl(c.id, 0, GETVAL);
        lista.push_back(c);
    }
    return lista;
}

void semaforo_livre(int chave)
{
    const auto lista = conjuntos();
    const auto c = std::find_if(lista.begin(), lista.end(), [chave](const conjunto &k) { return k.chave == chave; });
    ASSERT_NE(c, lista.end()) << "no set of key " << chave;
    // The id is taken from the found set, so only key, mode, count and value are checked.
    EXPECT_EQ(*c, (conjunto{chave, c->id, 0666, 1, 1}));
}

int conjunto_preso(int chave)
{
    // Without IPC_EXCL an existing set of the key is reused.
    const int id = semget(chave, 1, IPC_CREAT | 0666);
    // No SEM_UNDO, so the value stays 0 after this process moves on, until the set is removed.
    sembuf toma = {0, -1, 0};
    // The steps short-circuit: the first that fails stops the rest, and its errno is reported.
    EXPECT_TRUE(id != -1 && semctl(id, 0, SETVAL, semun{.val = 1}) == 0 && semop(id, &toma, 1) == 0) << std::strerror(errno);
    return id;
}

// Removes the semaphore sets and shared-memory segments of this test's keys.
static void remove_os_do_teste()
{
    // The key check leaves any key of 0 or below alone.
    for (int k : {chaves.procura, chaves.alterna})
        if (const int id = deste_teste(k) ? semget(k, 0, 0) : -1; id != -1)
            semctl(id, 0, IPC_RMID);
    for (int k = chaves.propria; k < chaves.propria + chaves_proprias; ++k) {
        if (!deste_teste(k))
            continue;
        if (const int id = semget(k, 0, 0); id != -1)
            semctl(id, 0, IPC_RMID);
        // Only the test's own keys may have shared-memory segments to remove.
        if (const int id = shmget(k, 0, 0); id != -1)
            shmctl(id, IPC_RMID, nullptr);
    }
}

void Diretorio::SetUp()
{
    // mkdtemp replaces the X's in place and makes the directory with mode 0700.
    char modelo[] = "/tmp/farmacia-teste-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr) << std::strerror(errno);
    dir = modelo;
    // Holds each run's captured output and errors, named by its `vez`.
    std::filesystem::create_directory(dir + "/.saida");
}

// Writes `texto` to a file of /proc/self; the error number, or 0.
static int escreve_proc(const char *ficheiro, const std::string &texto)
{
    // O_CLOEXEC keeps the descriptor out of any program a forked child executes.
    const int fd = open(ficheiro, O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return errno;
    const bool certo = write(fd, texto.data(), texto.size()) == static_cast<ssize_t>(texto.size());
    // Saved before close, which may change errno.
    const int erro = errno;
    close(fd);
    return certo ? 0 : erro;
}

// Makes the calling process the owner of a new user namespace in which its
// own uid and gid, and nothing else, are mapped to themselves. The error
// number, or 0.
int entra_em_namespace_de_utilizador()
{
    // Read before unshare: in the new namespace the ids show as the overflow id until the maps are
    // written.
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER) == -1)
        return errno;
    // "uid uid 1" maps a single id, the caller's own, to itself.
    if (const int erro = escreve_proc("/proc/self/uid_map", uid + " " + uid + " 1\n"))
        return erro;
    // An unprivileged process may map its gid only once it gives up setgroups.
    if (const int erro = escreve_proc("/proc/self/setgroups", "deny"))
        return erro;
    return escreve_proc("/proc/self/gid_map", gid + " " + gid + " 1\n");
}

void Ambiente::SetUp()
{
    // A block of keys that no set or segment has now, named after this
    // process, which no other process alive has: another run of the suite
    // picks another block, and the machine's programs use 2345 and 4567.
    const auto livre = [](int k) {
        // Any error other than ENOENT, such as EACCES for a set of another user, counts as taken.
        return semget(k, 0, 0) == -1 && errno == ENOENT && shmget(k, 0, 0) == -1 && errno == ENOENT;
    };
    constexpr int por_bloco = 2 + chaves_proprias;
    for (unsigned n = 0;; ++n) {
        // Ten keys per block; with pid 1234 and n 0 the block starts at 0x46000000 + 12340, and
        // each retry moves the slot by 7919 modulo 2^20, which keeps every key below INT_MAX.
        const int base = 0x46000000 + static_cast<int>((static_cast<unsigned>(getpid()) + n * 7919u) % 0x100000u) * por_bloco;
        bool todas = true;
        for (int k = base; k < base + por_bloco && todas; ++k)
            todas = livre(k);
        if (todas) {
            // procura gets base, alterna base + 1, and the helpers' own keys base + 2 to base + 9.
            chaves = {base, base + 1, base + 2};
            break;
        }
    }
    // The programs read their keys from these variables, inherited through fork and exec.
    setenv("FARMACIA_CHAVE_PROCURA", std::to_string(chaves.procura).c_str(), 1);
    setenv("FARMACIA_CHAVE_ALTERNA", std::to_string(chaves.alterna).c_str(), 1);
    Diretorio::SetUp();
}

void Ambiente::TearDown()
{
    // The IPC objects go first, then the directory.
    remove_os_do_teste();
    Diretorio::TearDown();
}

void ChavesReais::SetUp()
{
    // Root may make the namespace directly; an ordinary user gets EPERM and tries again inside a
    // user namespace.
    if (unshare(CLONE_NEWIPC) == -1) {
        const int erro_ipc = errno;
        int erro_utilizador = entra_em_namespace_de_utilizador();
        if (erro_utilizador == 0 && unshare(CLONE_NEWIPC) == -1)
            erro_utilizador = errno;
        if (erro_utilizador != 0)
            GTEST_SKIP() << "neither a private IPC namespace (" << std::strerror(erro_ipc)
                         << ") nor a user namespace to make one in (" << std::strerror(erro_utilizador)
                         << ") may be created here: the programs' own keys 2345 and 4567 are not tested";
    }
    // propria of 0 leaves no keys of the helpers' own in this namespace.
    chaves = {2345, 4567, 0};
    // Unset so that the programs fall back on their own keys.
    unsetenv("FARMACIA_CHAVE_PROCURA");
    unsetenv("FARMACIA_CHAVE_ALTERNA");
    Diretorio::SetUp();
}

void larga_direitos()
{
    // A process that holds no capability, as an ordinary user outside a
    // user namespace of its own, has none to drop, and may not set the bits.
    __user_cap_header_struct quem{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct tem[_LINUX_CAPABILITY_U32S_3] = {};
    // Both 32-bit words of the permitted and effective sets are checked.
    if (getuid() != 0 && syscall(SYS_capget, &quem, tem) == 0 &&
        (tem[0].permitted | tem[1].permitted | tem[0].effective | tem[1].effective) == 0)
        return;
    // With SECBIT_NOROOT an exec by uid 0 no longer grants every capability;
    // then the capset empties the permitted, effective, inheritable and so
    // ambient sets.
    __user_cap_header_struct cabecalho{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct nenhuma[_LINUX_CAPABILITY_U32S_3] = {};
    // SECBIT_NOROOT_LOCKED keeps the bit from being cleared again.
    if (prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) == -1 ||
        syscall(SYS_capset, &cabecalho, nenhuma) == -1)
        _exit(100);
}

void Diretorio::TearDown()
{
    // Empty when SetUp failed before the directory was made.
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}

execucao Ambiente::corre(const std::string &programa, const std::vector<std::string> &argumentos, const opcoes &o)
{
    // Always `vez` 0: runs made this way must not overlap.
    return espera(lanca(programa, argumentos, o), o);
}

static std::string saida_de(const std::string &dir, int vez, const char *qual)
{
    // For example vez 3 and "out" give dir/.saida/out3.
    return dir + "/.saida/" + qual + std::to_string(vez);
}

pid_t Ambiente::lanca(const std::string &programa, const std::vector<std::string> &argumentos,
                      const opcoes &o, int vez)
{
    const std::string saida = saida_de(dir, vez, "out"), erros = saida_de(dir, vez, "err");
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(programa.c_str())};
        for (const auto &a : argumentos)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // stdout_para, /dev/full say, replaces the capture file.
        const int out = open(o.stdout_para.empty() ? saida.c_str() : o.stdout_para.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(erros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = open("/dev/null", O_RDONLY);
        // A failure here exits with 127, the same status as a failed execv.
        if (out == -1 || err == -1 || in == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1 ||
            dup2(in, 0) == -1 || chdir(dir.c_str()) == -1)
            _exit(127);
        // A descriptor already numbered 0 to 2, as when the test ran with one of them closed, is
        // now that stream and stays open.
        for (const int fd : {out, err, in})
            if (fd > 2)
                close(fd);
        for (const auto &[nome, valor] : o.ambiente)
            setenv(nome.c_str(), valor.c_str(), 1);
        // The hook runs after rights are dropped, so it acts with the run's own rights.
        if (o.sem_direitos)
            larga_direitos();
        if (o.antes_de_exec)
            o.antes_de_exec();
        // execv does no PATH search: `programa` is a path.
        execv(programa.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

bool termina_em(pid_t pid, int segundos, int &estado)
{
    // Polled every 10 ms: 60 seconds make 6000 tries.
    for (int i = 0; i < segundos * 100; ++i) {
        if (waitpid(pid, &estado, WNOHANG) == pid)
            return true;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    // Reaped after SIGKILL, so no zombie remains and `estado` holds the kill.
    waitpid(pid, &estado, 0);
    return false;
}

execucao Ambiente::espera(pid_t pid, const opcoes &o, int vez)
{
    int estado = 0;
    const bool terminou = termina_em(pid, o.segundos, estado);
    if (!terminou)
        ADD_FAILURE() << "a run did not end within " << o.segundos << " s";
    // After a timeout the status is -1 and the signal 0, though the run was killed.
    return {terminou && WIFEXITED(estado) ? WEXITSTATUS(estado) : -1,
            o.stdout_para.empty() ? le_ficheiro(saida_de(dir, vez, "out")) : "",
            le_ficheiro(saida_de(dir, vez, "err")), terminou && WIFSIGNALED(estado) ? WTERMSIG(estado) : 0};
}

execucao em_filho(const std::function<int()> &f)
{
    char saida[] = "/tmp/farmacia-saida-XXXXXX", erros[] = "/tmp/farmacia-erros-XXXXXX";
    const int out = mkstemp(saida), err = mkstemp(erros);
    // Flushed before fork so that buffered output is not written twice, by parent and child.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        const int r = f();
        // _exit skips stdio's flushing at exit, so f's buffered output is flushed by hand.
        fflush(stdout);
        // Only the low byte of f's result can be an exit status.
        _exit(r & 0xff);
    }
    int estado = 0;
    waitpid(pid, &estado, 0);
    close(out);
    close(err);
    execucao e{WIFEXITED(estado) ? WEXITSTATUS(estado) : -1, le_ficheiro(saida), le_ficheiro(erros)};
    unlink(saida);
    unlink(erros);
    return e;
}

int tmpfs_montado_e_solto(const char *tamanho)
{
    // Recursively private, so the tmpfs mount below is not propagated to any peer.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return -1;
    char ponto[] = "/tmp/farmacia-tmpfs-XXXXXX";
    if (mkdtemp(ponto) == nullptr)
        return -1;
    int raiz = -1;
    if (mount("tmpfs", ponto, "tmpfs", 0, (std::string("size=") + tamanho).c_str()) == 0) {
        raiz = open(ponto, O_RDONLY | O_DIRECTORY);
        // A lazy detach: the open descriptor keeps the tmpfs alive with no mount point.
        umount2(ponto, MNT_DETACH);
    }
    const int erro = errno;
    rmdir(ponto);
    // The error of mount or open is kept across rmdir.
    errno = erro;
    return raiz;
}

// A mount namespace of the calling process's own whose mounts propagate to
// no other: one that a user namespace made receives nothing back, and root's
// is made a slave of the machine's, or its /proc private. False where none may be made.
static bool montagens_proprias()
{
    if (unshare(CLONE_NEWNS) == -1) {
        // Only EPERM leads to a user namespace; any other failure ends the attempt.
        if (errno != EPERM || entra_em_namespace_de_utilizador() != 0 || unshare(CLONE_NEWNS) == -1)
            return false;
        return true;
    }
    // Either remount is enough; the second covers a / that may not be made a slave.
    return mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 ||
           mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool pode_trocar_proc()
{
    const pid_t pid = fork();
    // Tried in a child, so the test process keeps its own namespaces and /proc.
    if (pid == 0)
        _exit(montagens_proprias() && mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0 ? 0 : 1);
    int estado = 0;
    return pid != -1 && waitpid(pid, &estado, 0) == pid && WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
}

#ifndef MS_NOSYMFOLLOW
#define MS_NOSYMFOLLOW 256  // Linux 5.10; older C libraries do not name it
#endif

execucao do_programa(execucao e)
{
#ifdef SANITIZADO
    std::istringstream linhas(e.erros);
    std::string linha;
    e.erros.clear();
    while (std::getline(linhas, linha)) {
        // Lines starting with "==" are the sanitizer's reports and are dropped.
        if (!linha.starts_with("=="))
            e.erros += linha + "\n";
        else if (linha.find("LeakSanitizer has encountered a fatal error") != std::string::npos && e.estado == 1)
            e.estado = 0;
    }
#endif
    return e;
}

void troca_proc(const std::string &como)
{
    if (!montagens_proprias())
        _exit(125);
    bool feito;
    if (como == "nosymfollow") {
        // A remount keeps the flags that a less privileged namespace may not clear.
        struct statvfs st;
        // Bind, remount and no-symlink-follow are always set; flags /proc already has are added
        // below.
        unsigned long bandeiras = MS_BIND | MS_REMOUNT | MS_NOSYMFOLLOW;
        // /proc is bound on itself first, so the remount changes that bind only.
        feito = statvfs("/proc", &st) == 0 && mount("/proc", "/proc", nullptr, MS_BIND | MS_REC, nullptr) == 0;
        for (const auto &[de, para] : {std::pair{ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV}, {ST_NOEXEC, MS_NOEXEC},
                                        {ST_RDONLY, MS_RDONLY}, {ST_RELATIME, MS_RELATIME}, {ST_NOATIME, MS_NOATIME}})
            if (feito && (st.f_flag & de) != 0)
                bandeiras |= para;
        // Runs only when statvfs and the bind both worked.
        feito = feito && mount(nullptr, "/proc", nullptr, bandeiras, nullptr) == 0;
    } else if (como == "vazio" || como == "vedado") {
        // Mode 0 leaves the tmpfs unsearchable except with capabilities, which "vedado" then
        // drops.
        feito = mount("tmpfs", "/proc", "tmpfs", 0, como == "vazio" ? "size=4k,mode=0755" : "size=4k,mode=0") == 0;
        if (como == "vedado")
            larga_direitos();
    } else {
        // Any other value is taken as a directory path to bind over /proc.
        feito = mount(como.c_str(), "/proc", nullptr, MS_BIND, nullptr) == 0;
    }
    if (!feito)
        _exit(125);
}

void precarrega(const char *biblioteca)
{
    setenv("LD_PRELOAD", biblioteca, 1);
    // A sanitized build wants its runtime first among the libraries.
    const char *antes = getenv("ASAN_OPTIONS");
    // Appended, so options already set stay.
    setenv("ASAN_OPTIONS", (std::string(antes ? antes : "") + ":verify_asan_link_order=0").c_str(), 1);
}

std::string erros_sem_o_emulador(const std::string &erros)
{
    std::istringstream linhas(erros);
    std::string linha, resto;
    while (std::getline(linhas, linha))
        if (linha.find(ESCRITAS_VISTAS) == std::string::npos && !linha.starts_with("qemu: uncaught target signal"))
            resto += linha + "\n";
    return resto;
}

bool parado(pid_t pid)
{
    const std::string caminho = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1000; ++i) {
        // "pid (comm) S ...": the state follows the last parenthesis.
        const std::string estado = le_ficheiro(caminho);
        // The last ')' is searched for because the command name may itself hold ')' and spaces:
        // "123 (alterna) T ..." has 'T' two characters after it.
        const size_t fim = estado.rfind(')');
        if (fim != std::string::npos && fim + 2 < estado.size() && estado[fim + 2] == 'T')
            return true;
        usleep(10000);
    }
    return false;
}

bool espera_no_semaforo(int id)
{
    // GETNCNT counts processes waiting for the value to rise; an error, -1, just keeps the loop
    // going.
    for (int i = 0; i < 1000 && semctl(id, 0, GETNCNT) < 1; ++i)
        usleep(10000);
    return semctl(id, 0, GETNCNT) >= 1;
}

void tubo_fechado(int fd)
{
    int tubo[2];
    // With the reading end closed first, a write on `fd` fails with EPIPE or raises SIGPIPE.
    if (pipe(tubo) == -1 || close(tubo[0]) == -1 || dup2(tubo[1], fd) == -1)
        _exit(127);
    // After dup2 only `fd` holds the writing end.
    close(tubo[1]);
}

std::vector<std::string> trancas_no_ficheiro(const std::string &caminho)
{
    std::vector<std::string> trancas;
    struct stat st;
    // A file that cannot be stat'ed has no locks listed.
    if (stat(caminho.c_str(), &st) == -1)
        return trancas;
    // /proc/locks shows each file as major:minor:inode; the colon and the space keep inode 45 from
    // matching 456.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::istringstream linhas(le_ficheiro("/proc/locks"));
    std::string linha;
    while (std::getline(linhas, linha))
        if (linha.find(inode) != std::string::npos)
            trancas.push_back(linha);
    return trancas;
}

bool espera_tranca(const std::string &caminho)
{
    for (int i = 0; i < 1000; ++i) {
        for (const std::string &linha : trancas_no_ficheiro(caminho))
            if (linha.find(" -> ") != std::string::npos)
                return true;
        usleep(10000);
    }
    return false;
}

bool tranca_em(int fd, short tipo, off_t de, off_t bytes)
{
    // Zero-initialized, so l_whence is SEEK_SET and `de` counts from the start of the file.
    struct flock tranca {};
    tranca.l_type = tipo;
    tranca.l_start = de;
    tranca.l_len = bytes;
    // F_OFD_SETLK does not wait, and the lock belongs to the open file description, so it
    // conflicts with the run's own locks even in a child; F_UNLCK as `tipo` releases it.
    return fcntl(fd, F_OFD_SETLK, &tranca) == 0;
}
