/* Preloaded (LD_PRELOAD) into a program under measurement, so the program itself carries
 * no hook: a timer on the main thread's main context that, while armed, records the
 * longest gap between two of its runs, that is the longest time the main loop did not
 * come back to dispatch (a stall), plus the timer's own 1 ms period.
 *
 *   BENCH_PROBE_OUT=FILE LD_PRELOAD=.../libmainloop-probe.so program ...
 *   kill -USR2 PID   arms the probe
 *   kill -USR2 PID   again: disarms it and writes "longest-gap-us runs" to FILE
 *
 * One signal, since the engine's JavaScriptCore takes SIGUSR1 for its collector.
 *
 * Both variables are removed from the environment at load, so the processes the program
 * starts (WebKit's) run without the probe.
 */
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>

static char* out_path;
static guint timer;
static gint64 last_run;
static gint64 longest_gap;
static guint runs;

static gboolean tick(gpointer data) {
  (void)data;
  gint64 now = g_get_monotonic_time();
  if (last_run && now - last_run > longest_gap) longest_gap = now - last_run;
  last_run = now;
  runs++;
  return G_SOURCE_CONTINUE;
}

static void arm(void) {
  last_run = 0;
  longest_gap = 0;
  runs = 0;
  /* Above the default priority of input, IPC and idle work: it runs as soon as the loop
   * is back, so its gaps show how long one dispatch of anything else held the loop. */
  timer = g_timeout_add_full(G_PRIORITY_HIGH, 1, tick, NULL, NULL);
}

static void report(void) {
  g_source_remove(timer);
  timer = 0;
  char* text = g_strdup_printf("%" G_GINT64_FORMAT " %u\n", longest_gap, runs);
  g_file_set_contents(out_path, text, -1, NULL);  /* whole or not at all: it renames into place */
  g_free(text);
}

static gboolean on_signal(gpointer data) {
  (void)data;
  if (timer)
    report();
  else
    arm();
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void probe_init(void) {
  const char* out = getenv("BENCH_PROBE_OUT");
  if (!out || !*out) return;
  out_path = g_strdup(out);
  unsetenv("BENCH_PROBE_OUT");
  unsetenv("LD_PRELOAD");
  g_unix_signal_add(SIGUSR2, on_signal, NULL);
}
