# A window manager on the test display, only when asked (KALVO_TEST_WM=openbox): the tests run
# without one, and a run by hand can see how the program's windows stack under a real desktop.
if [ -n "${KALVO_TEST_WM:-}" ]; then
  if [ "$KALVO_TEST_WM" != openbox ] || ! command -v openbox >/dev/null 2>&1; then
    echo "test-env: KALVO_TEST_WM=$KALVO_TEST_WM: only openbox is known (scripts/setup installs it)" >&2
    exit 1
  fi
  openbox --sm-disable >"$KALVO_TEST_ROOT/openbox.log" 2>&1 &
  echo $! >>"$KALVO_TEST_PIDS"
  # It manages the display once it has named itself on the root window.
  for _ in $(seq 1 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi
