// The signals that would end a program in the middle of what must not be cut
// apart (a record half appended, a change made but not reported): from
// adia_sinais on they are only noted, and the program ends of the one noted
// once that is done, as that signal would have ended it.
#pragma once

// From here on, every signal whose default action ends the program and that
// may come at any time from outside it is only noted; a signal the program
// ignores (SIGHUP under nohup) stays ignored. Left alone: the signals whose
// default is to be ignored, to stop or to continue the program; those that
// its own faults raise (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS),
// which would come back at once; and SIGKILL, which cannot be caught. The
// handler does not restart what it interrupts: a wait in a write to a pipe
// or terminal that nobody reads ends.
void adia_sinais();

// The first signal noted since adia_sinais, or 0.
int sinal_adiado();

// When a signal was noted, the program ends as that signal ends it (with a
// core dump for SIGQUIT, where dumps are allowed).
void morre_se_adiado();
