// Socket.IO 4 test server (the reference implementation, under Node) on path "/socket".
// Same behaviour as server.py: query check, "welcome" on connect, "echo", "whoami", "kick", "replay", and every other
// event answered with "received".
const http = require('http');
const { Server } = require('socket.io');

const portArg = process.argv.indexOf('--port');
const port = portArg > 0 ? Number(process.argv[portArg + 1]) : 0;

const httpServer = http.createServer();
const io = new Server(httpServer, { path: '/socket', transports: ['websocket'], pingInterval: 2000, pingTimeout: 2000 });

io.use((socket, next) => {
  const q = socket.handshake.query;
  if (q.token !== 'good-token' || !q.organization_id) return next(new Error('unauthorized'));
  next();
});

io.on('connection', (socket) => {
  socket.emit('welcome', { ready: true });
  socket.on('echo', (...args) => socket.emit('echo', ...(args.length === 1 ? [args[0]] : [args])));
  socket.on('whoami', () => socket.emit('whoami', { sid: socket.id }));
  socket.on('kick', () => socket.disconnect(true));
  socket.on('bytes', () => socket.emit('bytes', { first: Buffer.from([0, 1, 2, 255]), nested: [Buffer.from('xy')] }));
  socket.on('replay', (...items) => items.forEach((item) => socket.emit('message', item)));
  socket.onAny((event, ...args) => {
    if (['echo', 'whoami', 'kick', 'replay', 'bytes'].includes(event)) return;
    socket.emit('received', { event, sid: socket.id, args });
  });
});

httpServer.listen(port, '127.0.0.1', () => {
  process.stdout.write(`PORT ${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
setTimeout(() => process.exit(0), 30 * 60 * 1000).unref();
