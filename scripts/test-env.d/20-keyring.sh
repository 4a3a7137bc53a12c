# gnome-keyring's Secret Service on the test session bus, unlocked with an empty password, so
# keychain code runs against the real service and items can be checked with secret-tool.
if [ "${KALVO_TEST_KEYRING:-1}" != 0 ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  mkdir -p "$XDG_DATA_HOME/keyrings"
  keyring_out="$KALVO_TEST_ROOT/keyring.env"
  printf "\n" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$keyring_out" 2>"$KALVO_TEST_ROOT/keyring.log" &
  echo $! >>"$KALVO_TEST_PIDS"
  for _ in $(seq 1 50); do
    grep -q '^GNOME_KEYRING_CONTROL=' "$keyring_out" 2>/dev/null && break
    sleep 0.1
  done
  while IFS= read -r keyring_line; do
    case "$keyring_line" in
      GNOME_KEYRING_CONTROL=*|SSH_AUTH_SOCK=*) export "$keyring_line" ;;
    esac
  done <"$keyring_out"
  unset keyring_out keyring_line
fi
