// The header: version, live time, what OBS sends, test mode.
import { dock } from './api.js';
import { $, attr, cls, hide, text } from './dom.js';
import { isLive, rateText } from './state.js';
import { S, setup } from './store.js';

let liveTimer = 0;
export function renderHeader() {
  text($('ver'), S.version && S.version !== 'dev' ? 'v' + S.version : 'dev');
  hide($('ver'), dock);
  const ready = !!S.update && !(dock && isLive());
  hide($('updReady'), !ready);
  attr($('updReady'), 'data-tip', dock ? 'Lagwell ' + S.update + ' is ready: open the dashboard to update' : 'Lagwell ' + S.update + ' is ready to install');
  const rate = $('ratePill');
  if (!S.online) text(rate, "Lagwell isn't running");
  else if (!isLive()) text(rate, 'OBS not sending');
  else {
    const total = S.inputs.reduce((a, i) => a + (i.in_mbps || 0), 0);
    let sources = 0;
    for (const i of S.inputs) { const e = setup.encoders.find(x => x.name === i.name); sources += e && e.vertical ? 2 : 1; }
    text(rate, (rateText(total) || '0 Mb/s') + (dock ? '' : ' · ' + sources + ' source' + (sources === 1 ? '' : 's')));
  }
  cls(rate, 'off', !S.online || !isLive());
  attr(rate, 'data-tip', isLive() ? 'What OBS sends (all encoders)' : "OBS not sending here. Check its Server is Lagwell's.");
  // Live timer from the earliest input, redrawn at each whole second.
  const live = $('livePill');
  clearTimeout(liveTimer);
  if (isLive() && S.online) {
    const since = Math.min(...S.inputs.map(i => i.since_ms || Date.now()));
    const secs = Math.max(0, Math.floor((Date.now() - since) / 1000));
    const hms = Math.floor(secs / 3600) + ':' + String(Math.floor(secs / 60) % 60).padStart(2, '0') + ':' + String(secs % 60).padStart(2, '0');
    text($('liveText'), (dock ? '' : 'Live ') + hms);
    cls(live, 'off', false);
    liveTimer = setTimeout(renderHeader, 1000 - ((Date.now() - since) % 1000) + 5);
  } else {
    text($('liveText'), 'Offline');
    cls(live, 'off', true);
  }
  hide(live, false);
  let test = '';
  if (S.inputs.some(i => i.test)) test = 'Test: not sent anywhere';
  else if (S.outputs.some(o => o.test)) test = 'Twitch bandwidth test';
  else if (S.test) test = 'Test mode on';
  text($('testPill'), test);
  hide($('testPill'), !test);
  hide($('cog'), dock);
  hide($('openDash'), !dock);
}
