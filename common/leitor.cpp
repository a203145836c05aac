#include "common/leitor.h"

#include "common/candidato.h"
#include "common/recusa.h"
#include "common/relogio.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Older C libraries do not name them; older kernels refuse them, and pages
// are made as they are touched.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// How a piece is brought in:
// - Mapped read-only at `lugar`, aligned to a piece, so that a piece in one
//   2 MiB folio is mapped by one page-table entry, and marked for huge pages,
//   so that what comes from the disk comes in large folios where the file
//   system makes them. Its first page is made present; where its last then
//   takes no fault, it is in one folio; else it is populated, or read instead.
// - Read with pread into `lidos`, 1 MiB at a time, each part filtered before
//   the next is read; so is a piece with a hole (on tmpfs a mapped hole that
//   is touched becomes a real page, and a search takes nothing from the file
//   system), and every piece once a mapping was refused (a limit on the
//   address space; FUSE with direct_io). Records wholly in a hole have empty
//   names: they are passed over unread unless the empty name is asked for.
// - A fault in a mapped piece (SIGBUS: a file cut short under it, or pages
//   that cannot be read) jumps back to proximo, and the rest of the piece is
//   read with pread, which tells the two apart: fewer bytes, and the reading
//   ends where the file now does, or the error, never taken for the end. A
//   SIGBUS at any other time, or sent by a process, gets the default action.
//   The signal mask survives exec, and a fault while SIGBUS is blocked kills
//   the program whatever its handler, so it is unblocked for the reading.

// The reader's state between two calls of proximo. What must survive the
// jump back from a fault is volatile, outside the frames that the jump leaves:
static sigjmp_buf volta;
static const char *volatile janela;  // the mapped piece while it is touched or compared; else null
static volatile int64_t seguinte;    // the next record not yet compared; never decreases
static volatile int64_t a_visitar;   // the records to visit: those before it; never increases
static volatile bool reler;          // the piece of `seguinte` faulted: its rest is read with pread

// Set by comeca_leitura for the whole reading:
static int ficheiro;
static std::string_view procurado;  // and its filter
static filtro_do_nome filtro;
static modo_de_leitura modo;
static void *reserva;                 // 3 pieces of address space; null where refused
static struct sigaction sigbus_antes; // the program's handling of SIGBUS, given back at the end
static sigset_t mascara_antes;

// Changing as the reading goes:
static char *lugar;             // where pieces are mapped, aligned to a piece within `reserva`; null: none is
static custos medidos;          // what the policy knows (common/escolha.h)
static uint64_t pecas;          // the pieces brought in so far
static int64_t buraco;          // see tem_buraco
static int64_t recusada_desde;  // when a read was first refused (-1: none was)

// The piece in hand: records [em_mao_de, em_mao_ate) at `em_mao`, mapped or
// in `lidos`, of all its records [peca_de, peca_ate); whether the policy
// hears of it, was looked at, found in one folio, and when its timing began
// (-1: untimed, as once the program's test ran on a record in between).
static const medicamento *em_mao;
static int64_t em_mao_de, em_mao_ate, peca_de, peca_ate, medido_desde;
static bool mapeada, registar, olhada, um_folio;
static medicamento lidos[(1 << 20) / tamanho_registo];

static long faltas()
{
    rusage r;
    getrusage(RUSAGE_THREAD, &r);
    return r.ru_minflt + r.ru_majflt;
}

// Makes the pages that hold [p, p + bytes) present as `como` says, in one
// call; where the kernel cannot (before Linux 5.14) or a page cannot be had,
// the first is touched, which tells why.
static void presente(const void *p, size_t bytes, int como = MADV_POPULATE_READ)
{
    const auto de = reinterpret_cast<uintptr_t>(p) & ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1);
    if (madvise(reinterpret_cast<void *>(de), reinterpret_cast<uintptr_t>(p) + bytes - de, como) != 0)
        static_cast<void>(*static_cast<const volatile char *>(p));
}

static void falha_na_peca(int, siginfo_t *info, void *)
{
    if (janela != nullptr && info->si_code > 0)  // raised by the kernel for an access, not sent
        siglongjmp(volta, 1);
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);  // delivered, with the default action, once this handler returns
}

bool comeca_leitura(int fd, std::string_view nome, modo_de_leitura pedido)
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return false;
    struct sigaction captura {};
    captura.sa_sigaction = falha_na_peca;
    captura.sa_flags = SA_SIGINFO;
    sigemptyset(&captura.sa_mask);
    sigset_t so_sigbus;
    sigemptyset(&so_sigbus);
    sigaddset(&so_sigbus, SIGBUS);
    if (sigaction(SIGBUS, &captura, &sigbus_antes) == -1)
        return false;
    if (sigprocmask(SIG_UNBLOCK, &so_sigbus, &mascara_antes) == -1) {
        const int erro = errno;
        sigaction(SIGBUS, &sigbus_antes, nullptr);
        errno = erro;
        return false;
    }
    seguinte = 0;
    a_visitar = nome.size() > sizeof(medicamento::nome) ? 0 : st.st_size / tamanho_registo;
    reler = registar = false;
    janela = nullptr;
    ficheiro = fd;
    procurado = nome;
    filtro = filtro_de(nome);
    modo = pedido;
    reserva = mmap(nullptr, 3 * bytes_por_peca, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserva == MAP_FAILED)
        reserva = nullptr;
    const auto alinhado = (reinterpret_cast<uintptr_t>(reserva) + bytes_por_peca - 1) & ~uintptr_t{bytes_por_peca - 1};
    lugar = reserva == nullptr ? nullptr : reinterpret_cast<char *>(alinhado);
    medidos = {};
    medidos.pecas_da_leitura = static_cast<uint64_t>((a_visitar * tamanho_registo + bytes_por_peca - 1) / bytes_por_peca);
    pecas = 0;
    em_mao_de = em_mao_ate = peca_de = peca_ate = buraco = 0;
    recusada_desde = medido_desde = -1;
    return true;
}

void acaba_leitura()
{
    const int erro = errno;
    sigaction(SIGBUS, &sigbus_antes, nullptr);
    sigprocmask(SIG_SETMASK, &mascara_antes, nullptr);
    if (reserva != nullptr)
        munmap(reserva, 3 * bytes_por_peca);
    errno = erro;
}

// Whether the bytes [de, ate) of the file hold a hole; false where the file
// system cannot say. `de` never decreases, so the first hole past it is asked
// for again only once `de` reaches it: tmpfs finds a hole by walking the
// file's pages, and would walk to the end of a file without holes each time.
static bool tem_buraco(int64_t de, int64_t ate)
{
    if (de >= buraco) {
        const off_t onde = lseek(ficheiro, de, SEEK_HOLE);
        buraco = onde == -1 ? INT64_MAX : onde;
    }
    return buraco < ate;
}

// Maps `bytes` of the file from `inicio` at `lugar`, over the piece before,
// and makes its first page present; `um_folio` when its last (before the
// bytes of a record that ends in the next piece) then took no fault. False
// when the mapping was refused.
static bool mapeia(size_t bytes, int64_t inicio)
{
    if (mmap(lugar, bytes, PROT_READ, MAP_SHARED | MAP_FIXED, ficheiro, inicio) == MAP_FAILED)
        return false;
    madvise(lugar, bytes, MADV_HUGEPAGE);  // a hint: refused where there are no huge pages
    janela = lugar;
    presente(lugar, 1);
    const long antes = faltas();
    presente(lugar + std::min<size_t>(bytes, bytes_por_peca) - 1, 1);
    um_folio = faltas() == antes;
    janela = nullptr;
    return true;
}

// Reads with pread, into `lidos`, the records from `seguinte` on, up to
// `ate`, as many as fit. False, with errno set, when a read failed.
static bool le(int64_t ate)
{
    const int64_t primeiro = seguinte;
    const size_t pedidos = static_cast<size_t>(std::min<int64_t>(ate - primeiro, static_cast<int64_t>(std::size(lidos))));
    char *destino = reinterpret_cast<char *>(lidos);
    size_t bytes = 0;
    while (bytes < pedidos * sizeof lidos[0]) {
        const ssize_t r = pread(ficheiro, destino + bytes, pedidos * sizeof lidos[0] - bytes,
                                primeiro * tamanho_registo + static_cast<int64_t>(bytes));
        if (r == -1 && (errno == EINTR || (errno == EACCES && tenta_de_novo_a_recusada(recusada_desde))))
            continue;
        if (r == -1)
            return false;
        if (r == 0)
            break;
        bytes += static_cast<size_t>(r);
    }
    const size_t n = bytes / sizeof lidos[0];
    if (n < pedidos)  // the file ends here now
        a_visitar = primeiro + static_cast<int64_t>(n);
    em_mao = lidos;
    em_mao_de = primeiro;
    em_mao_ate = primeiro + static_cast<int64_t>(n);
    mapeada = false;
    return true;
}

// Brings into hand records from `seguinte` on: the piece they start in,
// mapped, or the next of its records read with pread; or moves `seguinte`
// past records wholly in a hole. False, with errno set, when a read failed.
static bool traz_registos()
{
    const int64_t inicio = seguinte * tamanho_registo / bytes_por_peca * bytes_por_peca;
    const int64_t ate = std::min<int64_t>(int64_t{a_visitar}, (inicio + bytes_por_peca + tamanho_registo - 1) / tamanho_registo);
    if (!mapeada && em_mao_ate == seguinte && seguinte > peca_de && seguinte < peca_ate && ate == peca_ate && !reler)
        return le(ate);  // the next part of a piece being read
    if (!procurado.empty()) {
        const off_t dados = lseek(ficheiro, seguinte * tamanho_registo, SEEK_DATA);
        if ((dados == -1 && errno == ENXIO) || (dados != -1 && dados / tamanho_registo >= ate)) {
            seguinte = std::min<int64_t>(int64_t{a_visitar}, dados == -1 ? INT64_MAX : dados / tamanho_registo);
            return true;
        }
    }
    peca_de = (inicio + tamanho_registo - 1) / tamanho_registo;
    peca_ate = ate;
    registar = lugar != nullptr && !reler && !tem_buraco(inicio, ate * tamanho_registo);
    via v = registar ? escolhe(medidos, pecas, modo) : via::leitura;
    olhada = registar && (v == via::mapa || olha(medidos, pecas, modo));
    um_folio = false;
    medido_desde = registar && seguinte == peca_de ? agora_ns() : -1;
    ++pecas;
    if (olhada) {
        const size_t bytes = static_cast<size_t>(ate * tamanho_registo - inicio);
        if (!mapeia(bytes, inicio)) {
            lugar = nullptr;
            registar = olhada = false;
        } else if (um_folio || v == via::mapa) {
            if (!um_folio)
                madvise(lugar, bytes, MADV_POPULATE_READ);  // a page that cannot be read faults in the comparison
            // Every record starts at a multiple of 4 from the piece's start,
            // so it is aligned as a medicamento.
            em_mao = reinterpret_cast<const medicamento *>(lugar + (peca_de * tamanho_registo - inicio));
            em_mao_de = peca_de;
            em_mao_ate = ate;
            mapeada = true;
            return true;
        }
    }
    // The buffer's pages, made in one call before the first read into it,
    // cost half what that read's first touch of each would.
    static bool feitos;
    if (!feitos)
        presente(lidos, sizeof lidos, MADV_POPULATE_WRITE);
    feitos = true;
    reler = false;
    return le(ate);
}

// The work of proximo, which may leave by the jump of a fault in a mapped
// piece. Never inlined into proximo, so that its locals, which the jump
// abandons, live in a frame of their own.
__attribute__((noinline)) static lido busca(medicamento &registo, int64_t &indice)
{
    while (seguinte < a_visitar) {
        if (seguinte < em_mao_de || seguinte >= em_mao_ate) {
            if (!traz_registos())
                return lido::erro;
            continue;
        }
        const int64_t ate = std::min<int64_t>(em_mao_ate, int64_t{a_visitar});
        const size_t n = static_cast<size_t>(ate - em_mao_de);
        janela = mapeada ? lugar : nullptr;
        for (size_t i = candidato(em_mao, static_cast<size_t>(seguinte - em_mao_de), n, filtro); i < n;
             i = candidato(em_mao, i + 1, n, filtro)) {
            medicamento r;
            std::memcpy(&r, &em_mao[i], sizeof r);
            seguinte = em_mao_de + static_cast<int64_t>(i) + 1;
            if (nome_de(r) != procurado)
                continue;
            // The last page of a mapping reads as zeros past the end of the
            // file, so a file cut short within that page shows no fault,
            // only records that are no longer there, or a torn one; and a
            // piece read with pread may have been cut since. A record is
            // handed out only while the file holds it whole, so that
            // alterna never writes one back past the end.
            struct stat st;
            if (fstat(ficheiro, &st) == -1)
                return lido::erro;
            if (st.st_size < seguinte * tamanho_registo) {
                a_visitar = st.st_size / tamanho_registo;
                return lido::fim;
            }
            registo = r;
            indice = seguinte - 1;
            medido_desde = -1;
            return lido::registo;
        }
        janela = nullptr;
        seguinte = std::max<int64_t>(int64_t{seguinte}, ate);
        if (registar && ate == peca_ate) {
            const float ns = medido_desde == -1 ? -1 : static_cast<float>(agora_ns() - medido_desde);
            regista(medidos, pecas - 1, olhada, um_folio, mapeada ? via::mapa : via::leitura,
                    ns / static_cast<float>((ate - peca_de) * tamanho_registo));
            registar = false;
        }
    }
    return lido::fim;
}

lido proximo(medicamento &registo, int64_t &indice)
{
    if (sigsetjmp(volta, 1) != 0) {
        // Back from a fault in the mapped piece: nothing of it is in hand
        // any more, and the rest of it is read with pread.
        janela = nullptr;
        em_mao_ate = em_mao_de;
        reler = true;
        registar = false;
    }
    const lido l = busca(registo, indice);
    janela = nullptr;
    return l;
}
