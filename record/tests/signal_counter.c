/* A command that shows which signals reach it: it says "ready" once its
 * handlers are in place, "sigint" for each SIGINT it gets, "continued" for
 * each SIGCONT, and "ended" on SIGUSR1, then exits with status 0. Other
 * signals take their default. With "--leave-sigint" SIGINT keeps the action
 * the command inherited. */
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void say(const char *text) {
  const ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

static void on_sigint(int signal) {
  (void)signal;
  say("sigint\n");
}

static void on_sigcont(int signal) {
  (void)signal;
  say("continued\n");
}

static void on_sigusr1(int signal) {
  (void)signal;
  say("ended\n");
  _exit(0);
}

int main(int argc, char **argv) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  /* Each handler's line whole, before the other's. */
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGUSR1);
  sigaddset(&action.sa_mask, SIGCONT);
  action.sa_handler = on_sigusr1;
  sigaction(SIGUSR1, &action, NULL);
  action.sa_handler = on_sigcont;
  sigaction(SIGCONT, &action, NULL);
  if (argc < 2 || strcmp(argv[1], "--leave-sigint") != 0) {
    action.sa_handler = on_sigint;
    sigaction(SIGINT, &action, NULL);
  }
  say("ready\n");
  for (;;)
    pause();
}
