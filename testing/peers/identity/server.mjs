// A local OpenID Connect provider for the sign-in tests: authorization code with PKCE for one
// public client, refresh tokens, and JWT access tokens carrying the profile claims the
// application reads. Prints "PORT <n>" first; exits when standard input closes.
//
//   node server.mjs [--redirect-path /callback] [--ttl 3600]
//
// Accounts: any login with any password; the login names the account ("ann" -> sub "ann").
import http from 'node:http';
import Provider from 'oidc-provider';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const index = args.indexOf(name);
  return index >= 0 && index + 1 < args.length ? args[index + 1] : fallback;
};
const redirectPath = option('--redirect-path', '/callback');
const accessTokenTTL = Number(option('--ttl', '3600'));
const clientId = 'kalvo-companion-test';
const resource = 'urn:kalvo:api';
const apiScope = 'kalvo-api';
const oidcScopes = 'openid profile email offline_access';

const profiles = {
  ann: { firstName: 'Ann', lastName: 'Lee', email: 'ann@example.com', idp: 'local', organization: 'org-1' },
};
const profileOf = (accountId) => profiles[accountId] || {
  firstName: accountId, lastName: 'Tester', email: `${accountId}@example.com`, idp: 'local', organization: 'org-test',
};

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
const issuer = `http://127.0.0.1:${port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    application_type: 'web',
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    redirect_uris: [`${issuer}${redirectPath}`],
  }],
  routes: {
    authorization: '/connect/authorize/callback',
    token: '/connect/token',
  },
  scopes: ['openid', 'profile', 'email', 'offline_access', apiScope],
  claims: { profile: ['firstName', 'lastName'], email: ['email'] },
  pkce: { required: () => true },
  features: {
    devInteractions: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => resource,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: apiScope,
        audience: apiScope,
        accessTokenTTL,
        accessTokenFormat: 'jwt',
      }),
    },
  },
  ttl: { AccessToken: accessTokenTTL, RefreshToken: 14 * 24 * 3600 },
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  rotateRefreshToken: true,
  findAccount: async (ctx, sub) => ({
    accountId: sub,
    claims: async () => ({ sub, ...profileOf(sub) }),
  }),
  // First-party client: no consent screen.
  loadExistingGrant: async (ctx) => {
    const grant = new ctx.oidc.provider.Grant({
      clientId: ctx.oidc.client.clientId,
      accountId: ctx.oidc.session.accountId,
    });
    grant.addOIDCScope(`${oidcScopes} ${apiScope}`);
    grant.addResourceScope(resource, apiScope);
    await grant.save();
    return grant;
  },
  extraTokenClaims: async (ctx, token) => {
    const profile = profileOf(token.accountId);
    return {
      firstName: profile.firstName,
      lastName: profile.lastName,
      email: profile.email,
      idp: profile.idp,
      organization: [{ id: profile.organization, roles: [{ name: 'member' }] }],
    };
  },
});
provider.proxy = false;
if (process.env.KALVO_IDENTITY_DEBUG) provider.on('interaction.started', (ctx, prompt) => console.error(JSON.stringify(prompt)));
// Grant-type counters for the tests, without any token values.
const counts = { authorization_code: 0, refresh_token: 0 };
provider.on('grant.success', (ctx) => {
  const grantType = ctx.oidc.params.grant_type;
  if (grantType in counts) counts[grantType] += 1;
});

const callback = provider.callback();
server.on('request', (req, res) => {
  if (req.url === '/__counts') {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(counts));
    return;
  }
  if (req.url.startsWith(redirectPath)) {
    // The application catches the redirect before it loads; a page here means it did not.
    res.statusCode = 200;
    res.end('redirect reached the server');
    return;
  }
  callback(req, res);
});

console.log(`PORT ${port}`);

process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
// A bounded lifetime for test runs; KALVO_PEER_MAX_LIFETIME=0 (the local service) keeps it up.
const lifetimeSeconds = Number(process.env.KALVO_PEER_MAX_LIFETIME ?? 1800);
if (lifetimeSeconds > 0) setTimeout(() => process.exit(0), lifetimeSeconds * 1000).unref();
