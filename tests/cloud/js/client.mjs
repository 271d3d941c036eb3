// The hosted platform's official JavaScript client against bramblecrest-cloud: sign-up and
// sign-in, table writes and reads with in-lists holding awkward values, an upload and its
// download, and realtime changes on the client's default protocol version.
// Usage: node client.mjs <server url> <public key>; exits non-zero with the reason on failure.
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

const [url, anonKey] = process.argv.slice(2);

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

function check(condition, message) {
  if (!condition) fail(message);
}

async function until(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

setTimeout(() => fail('the whole run took too long'), 60000).unref();

const client = createClient(url, anonKey, {
  auth: { persistSession: false, autoRefreshToken: false },
  realtime: { transport: globalThis.WebSocket ?? WebSocket },
});

const email = `js-client-${Date.now()}-${Math.floor(Math.random() * 1e6)}@example.test`;
const password = 'secret-js-1';
{
  const { error } = await client.auth.signUp({ email, password });
  check(!error, `sign-up: ${error?.message}`);
}
const { data: signedIn, error: signInError } = await client.auth.signInWithPassword({ email, password });
check(!signInError, `sign-in: ${signInError?.message}`);
const uid = signedIn.user.id;
check(signedIn.session?.access_token, 'no access token');

// Realtime first, so that the writes below are announced.
const changes = [];
const channel = client
  .channel(`brcr-sync-${uid}`)
  .on('postgres_changes', { event: '*', schema: 'public', table: 'sync_procedures', filter: `user_id=eq.${uid}` },
      (payload) => changes.push(payload));
let subscribed = null;
channel.subscribe((status, err) => {
  if (status === 'SUBSCRIBED') subscribed = true;
  else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') subscribed = `${status} ${err?.message ?? ''}`;
});
await until(() => subscribed !== null, 10000, 'the channel to subscribe');
check(subscribed === true, `subscribe: ${subscribed}`);
const vsn = client.realtime.vsn ?? new URL(client.realtime.endpointURL()).searchParams.get('vsn');
check(vsn === '2.0.0', `realtime spoke version ${vsn}, not the client's default 2.0.0`);

// Writes and reads whose ids hold the in-list's own marks, quotes, dots and colons.
const ids = ['plain', 'a,b', 'c(d)', 'e"f', 'x.y', 'k:l', "g'h"];
{
  const { error } = await client.from('sync_procedures')
    .upsert(ids.map((id) => ({ user_id: uid, id, name: 'first', deleted: false })), { onConflict: 'user_id,id' });
  check(!error, `upsert: ${error?.message}`);
}
{
  const { data, error } = await client.from('sync_procedures').select('id,name').in('id', ids).order('id');
  check(!error, `read with in-list: ${error?.message}`);
  check(data.length === ids.length, `in-list read found ${data.length} of ${ids.length} rows: ${JSON.stringify(data)}`);
}
{
  const { data, error } = await client.from('sync_procedures').update({ name: 'second' })
    .eq('user_id', uid).in('id', ['e"f', 'x.y', 'a,b']).select('id');
  check(!error, `update with in-list: ${error?.message}`);
  check(data.length === 3, `update changed ${data.length} rows`);
}
{
  const { data, error } = await client.from('sync_procedures').select('id').eq('name', 'second');
  check(!error && data.length === 3, `read after update: ${error?.message ?? data.length}`);
}

// An upload and its download.
const key = `${uid}/js/note.txt`;
{
  const { error } = await client.storage.from('bramblecrest-media')
    .upload(key, Buffer.from('hello from the platform client'), { contentType: 'text/plain', upsert: true });
  check(!error, `upload: ${error?.message}`);
}
{
  const { data, error } = await client.storage.from('bramblecrest-media').download(key);
  check(!error, `download: ${error?.message}`);
  const text = await data.text();
  check(text === 'hello from the platform client', `downloaded "${text}"`);
}
{
  const { data, error } = await client.storage.from('bramblecrest-media').createSignedUrl(key, 60);
  check(!error, `signed address: ${error?.message}`);
  const res = await fetch(data.signedUrl);
  check(res.ok && (await res.text()) === 'hello from the platform client', `signed download answered ${res.status}`);
}

await until(() => changes.some((c) => c.eventType === 'INSERT' && c.new?.id === 'x.y'), 10000, 'the insert event');
await until(() => changes.some((c) => c.eventType === 'UPDATE' && c.new?.id === 'e"f'), 10000, 'the update event');

await client.removeChannel(channel);
await client.auth.signOut();
console.log(`ok: ${changes.length} changes heard on realtime ${vsn}`);
process.exit(0);
