// The real program in a home folder of its own, Debian's chromium, and the
// peers a page test needs (ffmpeg as OBS, nginx-rtmp as a platform).
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
export const binary = process.env.LAGWELL_BINARY || path.join(root, 'build', 'debug', 'lagwell');
// The Windows program under Wine instead, when scripts/windows.sh names it
// (with WINEPREFIX and the prefix's server up). It keeps its folder in the
// roaming application data of the prefix's one user, so each start clears it.
export const windowsBinary = process.env.LAGWELL_WINDOWS_BINARY || '';
function wineProgramDir() {
  const users = path.join(process.env.WINEPREFIX, 'drive_c', 'users');
  const user = fs.readdirSync(users).find(u => u !== 'Public');
  return path.join(users, user, 'AppData', 'Roaming', 'Lagwell');
}
export const shots = process.env.LAGWELL_SCREENSHOTS || path.join(root, 'build', 'screenshots');
fs.mkdirSync(shots, { recursive: true });

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
    s.on('error', reject);
  });
}

export async function eventually(pred, ms = 10000, what = 'condition') {
  const until = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 50));
  }
}

export class Lagwell {
  // normal: a real run (files for OBS written, the single-instance lock) in its own home.
  // opts.binary: another program file; opts.env: variables added to its environment.
  static async start(normal = false, opts = {}) {
    const l = new Lagwell();
    l.normal = normal;
    l.binary = opts.binary || binary;
    l.extraEnv = opts.env || {};
    l.home = fs.mkdtempSync(path.join(os.tmpdir(), 'lagwell-page-'));
    l.http = await freePort();
    l.rtmp = await freePort();
    if (windowsBinary) fs.rmSync(l.dir, { recursive: true, force: true });
    l.start();
    return l;
  }
  start() {
    this.starts = (this.log().match(/Control page: /g) || []).length;
    const env = { ...process.env, HOME: this.home, ...this.extraEnv };
    delete env.XDG_CONFIG_HOME; delete env.XDG_CACHE_HOME; delete env.LAGWELL_SHOW;
    const args = [...(this.normal ? [] : ['-test']), '-noopen', '-http', '127.0.0.1:' + this.http, '-rtmp', '127.0.0.1:' + this.rtmp];
    this.proc = windowsBinary
      ? spawn('wine', [windowsBinary, ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] })
      : spawn(this.binary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.err = '';
    this.proc.stderr.on('data', d => { this.err += d; });
    this.exited = new Promise(r => this.proc.on('exit', r));
  }
  get dir() { return windowsBinary ? wineProgramDir() : path.join(this.home, '.config', 'Lagwell'); }
  log() { try { return fs.readFileSync(path.join(this.dir, 'lagwell.log'), 'utf8'); } catch { return ''; } }
  async ready() {
    await eventually(() => (this.log().match(/Control page: /g) || []).length > this.starts, windowsBinary ? 60000 : 10000,
      'Lagwell to start: ' + this.err);
    this.token = fs.readFileSync(path.join(this.dir, 'token'), 'utf8').trim();
    const s = await this.json('settings');
    this.view = s.slate_url.replace(/\/slate$/, '').split('/').pop();
    return this;
  }
  get base() { return 'http://127.0.0.1:' + this.http + '/' + this.token; }
  async call(method, p, body) {
    const opts = { method };
    // Lagwell reads a body only as JSON.
    if (body !== undefined) Object.assign(opts, { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const res = await fetch(this.base + '/' + p, opts);
    return { status: res.status, text: await res.text() };
  }
  async json(p) { return JSON.parse((await this.call('GET', p)).text); }
  async stop() {
    // Its delay-screen renders and recorders run in process groups of their
    // own and outlive a killed program: held still, it can start no more of
    // them while they are found and ended.
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      try { process.kill(this.proc.pid, 'SIGSTOP'); } catch { /* gone already */ }
      for (const pid of descendants(this.proc.pid)) {
        for (const target of [-pid, pid]) { try { process.kill(target, 'SIGKILL'); } catch { /* not a group, or gone */ } }
      }
      this.proc.kill('SIGKILL');
    }
    await this.exited;
  }
  async cleanup() {
    await this.stop();
    fs.rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    if (windowsBinary) fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// Every process below pid, from the parent links in /proc.
function descendants(pid) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const walk = p => { for (const c of children.get(p) || []) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}

// ffmpeg sending a test picture with sound, in real time, until stopped.
export function publish(port, path_) {
  const p = spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-b:v', '2M',
    '-c:a', 'aac', '-f', 'flv', 'rtmp://127.0.0.1:' + port + '/' + path_], { stdio: 'ignore' });
  return { stop: () => p.kill('SIGKILL') };
}

// nginx with the RTMP module on a free port, application "live".
export async function nginx(dir) {
  const port = await freePort();
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'nginx.conf'),
    'load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\ndaemon off;\nmaster_process off;\n' +
    `pid ${dir}/nginx.pid;\nerror_log ${dir}/error.log;\nevents { worker_connections 64; }\n` +
    `rtmp { server { listen 127.0.0.1:${port}; application live { live on; record all; record_path ${dir}; record_unique off; } } }\n`);
  const start = () => spawn('nginx', ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')], { stdio: 'ignore' });
  const n = { port, dir, proc: start() };
  n.kill = () => n.proc.kill('SIGKILL');
  n.restart = () => { n.proc = start(); };
  await eventually(() => new Promise(r => { const c = net.connect(port, '127.0.0.1', () => { c.end(); r(true); }); c.on('error', () => r(false)); }), 10000, 'nginx');
  return n;
}

export async function browser() {
  const args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium refuses to start as root inside its sandbox.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args });
}

export function have(program) {
  try { execFileSync('sh', ['-c', 'command -v ' + program], { stdio: 'ignore' }); return true; } catch { return false; }
}

// Resolves after the page has laid out and painted twice: what a screenshot
// or a measurement needs after a change, without guessing a time.
export function settled(page) {
  return page.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// The two release-numbered copies of the program that the build makes for tests.
export const releases = { old: path.join(path.dirname(binary), 'tests', 'lagwell_0_1_0'),
  next: path.join(path.dirname(binary), 'tests', 'lagwell_0_1_1') };

// A release server of the test's own on loopback: HTTPS with a certificate
// authority made here with openssl, and a manifest for version 0.1.1 signed
// with an Ed25519 key made here. The program file is sent in pieces, paced so
// that a download lasts a few seconds and its progress can be seen.
export async function releaseServer(dir, program, version = '0.1.1') {
  fs.mkdirSync(dir, { recursive: true });
  const f = n => path.join(dir, n);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  execFileSync('openssl', ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2',
    '-subj', '/CN=Lagwell test authority', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], { stdio: 'ignore' });
  execFileSync('openssl', ['req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1'], { stdio: 'ignore' });
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  execFileSync('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
    '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext')], { stdio: 'ignore' });

  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const bytes = fs.readFileSync(program);
  const server = https.createServer({ key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) }, (req, res) => {
    if (req.url === '/lagwell/latest.json') { res.end(JSON.stringify(rel.manifest)); return; }
    if (req.url !== '/lagwell/Lagwell-' + version) { res.statusCode = 404; res.end(); return; }
    res.setHeader('Content-Length', bytes.length);
    const piece = Math.ceil(bytes.length / 16);
    let at = 0;
    const next = () => {
      if (at >= bytes.length || res.destroyed) { res.end(); return; }
      res.write(bytes.subarray(at, at + piece));
      at += piece;
      setTimeout(next, 200);
    };
    next();
  });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  const base = 'https://127.0.0.1:' + server.address().port;
  const m = { version, url: base + '/lagwell/Lagwell-' + version, sha256: crypto.createHash('sha256').update(bytes).digest('hex'),
    size: bytes.length, notes: 'Faster start, and the delay screen follows your canvas.' };
  const message = ['lagwell-update', m.version, m.sha256, String(m.size), m.url].join('\n');
  m.sig = crypto.sign(null, Buffer.from(message), privateKey).toString('base64');
  const rel = {
    manifest: m,
    // What a release-numbered copy needs to trust this server and its key.
    env: { LAGWELL_UPDATE_URL: base + '/lagwell/latest.json', SSL_CERT_FILE: f('ca.pem'),
      LAGWELL_UPDATE_KEYS: Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex') },
    close: async () => {
      await new Promise(r => { server.closeAllConnections(); server.close(r); });
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return rel;
}
