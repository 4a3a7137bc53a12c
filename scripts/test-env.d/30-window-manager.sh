# A window manager on the test display, only when asked (KALVO_TEST_WM=openbox): the tests run
# without one, and a run by hand can see how the program's windows stack under a real desktop.
if [ -n "${KALVO_TEST_WM:-}" ]; then
  if [ "$KALVO_TEST_WM" != openbox ] || ! command -v openbox >/dev/null 2>&1; then
    echo "test-env: KALVO_TEST_WM=$KALVO_TEST_WM: only openbox is known (scripts/setup installs it)" >&2
    exit 1
  fi
  # It manages the display once it has named itself on the root window. One that ends before
  # (its connection to the display dropped as it opened) is started again, a few times.
  for _ in 1 2 3; do
    openbox --sm-disable >>"$KALVO_TEST_ROOT/openbox.log" 2>&1 &
    wm_pid=$!
    echo "$wm_pid" >>"$KALVO_TEST_PIDS"
    for _ in $(seq 1 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break 2
      kill -0 "$wm_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$wm_pid" 2>/dev/null && break
  done
  unset wm_pid
fi
