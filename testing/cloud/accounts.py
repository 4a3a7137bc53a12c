"""The people of the local companion service: every login that signs in (through the local
identity provider) is a user of its own, known by the subject of its access token, with the name
the token carries and a digital twin, "twin-<login>", that the others can call.

Each user's favourites are the demo companion and the twin of every other user who has signed in
to this service (newest last), so two programs on one machine can call each other from Contacts.
A request whose bearer token the identity provider did not sign is not anyone's."""
import base64
import json
import re
import time

import aiohttp
from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

# A login names a relay user and a companion id: keep it to what both take.
LOGIN = re.compile(r"^[A-Za-z0-9._-]{1,64}$")
TWIN_PREFIX = "twin-"
# The demo account keeps the name the README gives it.
NAMES = {"demo": ("Demo", "User")}


def unpadded(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def to_int(text):
    return int.from_bytes(unpadded(text), "big")


class Accounts:
    def __init__(self, identity_base, companion_record, twin_record):
        """`companion_record()`: the demo companion's record; `twin_record(user)`: a companion record
        for a user's twin (the service's video and voice)."""
        self.identity_base = identity_base
        self.companion_record = companion_record
        self.twin_record = twin_record
        self.users = {}  # login -> {"id", "firstName", "lastName", "email", "since"}
        self.keys = {}  # key id -> RSA public key

    async def fetch_keys(self):
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=5)) as session:
            async with session.get(f"{self.identity_base}/jwks") as response:
                document = await response.json(content_type=None)
        keys = {}
        for key in document.get("keys", []):
            if key.get("kty") == "RSA" and "n" in key and "e" in key:
                keys[key.get("kid")] = rsa.RSAPublicNumbers(to_int(key["e"]), to_int(key["n"])).public_key()
        self.keys = keys

    async def claims(self, request):
        """The verified claims of the request's bearer token, or None."""
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        parts = header[len("Bearer "):].strip().split(".")
        if len(parts) != 3:
            return None
        try:
            head = json.loads(unpadded(parts[0]))
            claims = json.loads(unpadded(parts[1]))
            signature = unpadded(parts[2])
        except (ValueError, TypeError):
            return None
        if not isinstance(head, dict) or head.get("alg") != "RS256" or not isinstance(claims, dict):
            return None
        kid = head.get("kid")
        if kid not in self.keys:
            try:
                await self.fetch_keys()
            except (aiohttp.ClientError, ValueError, OSError):
                return None
        key = self.keys.get(kid)
        if key is None:
            return None
        try:
            key.verify(signature, f"{parts[0]}.{parts[1]}".encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
        except (InvalidSignature, ValueError):
            return None
        expires = claims.get("exp")
        if not isinstance(expires, (int, float)) or expires < time.time():
            return None
        subject = claims.get("sub")
        if not isinstance(subject, str) or not LOGIN.match(subject):
            return None
        return claims

    async def user(self, request):
        """The signed-in user of the request (registered on first sight), or None."""
        claims = await self.claims(request)
        if claims is None:
            return None
        login = claims["sub"]
        known = self.users.get(login)
        if known is None:
            first, last = NAMES.get(login, (str(claims.get("firstName") or login), str(claims.get("lastName") or "")))
            known = {"id": login, "firstName": first, "lastName": last,
                     "email": str(claims.get("email") or f"{login}@example.com"), "since": time.time()}
            self.users[login] = known
        return known

    def others(self, login):
        return [user for name, user in sorted(self.users.items(), key=lambda item: item[1]["since"]) if name != login]

    def favourite_records(self, login):
        return [self.twin_record(user) for user in self.others(login)]

    def routes(self):
        """A middleware answering the routes that depend on who asks; the others pass on."""

        @web.middleware
        async def people(request, handler):
            if request.method != "GET":
                return await handler(request)
            path = request.path
            if path == "/v1/users/current":
                user = await self.user(request)
                if user is None:
                    return web.json_response({"success": False, "error": "Unauthorized"}, status=401)
                return web.json_response({"success": True, "data": {
                    "id": user["id"], "firstName": user["firstName"], "lastName": user["lastName"],
                    "email": user["email"], "mentorId": TWIN_PREFIX + user["id"],
                    "accountCreatedAt": int(user["since"] * 1000)}})
            if path.startswith("/v2/favourites/"):
                user = await self.user(request)
                favourites = [self.companion_record()] + (self.favourite_records(user["id"]) if user else [])
                if path == "/v2/favourites/mentor-ids":
                    return web.json_response({"success": True, "mentorIds": [f["mentorId"] for f in favourites]})
                if path == "/v2/favourites/mentors/ids":
                    return web.json_response([{key: f[key] for key in ("mentorId", "userId") if key in f}
                                              for f in favourites])
                if path == "/v2/favourites/mentors":
                    return web.json_response(self.page(request, favourites))
            if path.startswith("/v2/mentors/" + TWIN_PREFIX):
                login = path[len("/v2/mentors/" + TWIN_PREFIX):]
                if login in self.users:
                    return web.json_response(self.twin_record(self.users[login]))
                return web.json_response({"success": False, "error": "Mentor not found"}, status=404)
            return await handler(request)

        return people

    @staticmethod
    def page(request, favourites):
        """The favourites a page at a time."""
        try:
            index = max(0, int(request.query.get("page_index", 0)))
            size = min(100, max(1, int(request.query.get("page_size", 10))))
        except ValueError:
            index, size = 0, 10
        items = favourites[index * size:(index + 1) * size]
        pages = max(1, -(-len(favourites) // size))
        return {"page_index": index, "total_page": pages, "item_per_page": size, "totalItems": len(favourites),
                "items": items}
