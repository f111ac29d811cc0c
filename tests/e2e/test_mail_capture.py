"""Checks of the capture SMTP server itself, driven by Python's smtplib.

Run: /usr/bin/python3 -m unittest discover -s tests/e2e -p 'test_mail_capture.py'
"""

import os
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from smtp_capture import SmtpCapture  # noqa: E402


def login(client, user, password):
    client.user, client.password = user, password
    client.auth("LOGIN", client.auth_login, initial_response_ok=False)


class SmtpCaptureTest(unittest.TestCase):
    def test_keeps_message_envelope_and_login(self):
        with SmtpCapture() as cap:
            self.assertNotEqual(cap.port, 0)
            with smtplib.SMTP("127.0.0.1", cap.port, local_hostname="localhost") as c:
                c.ehlo("localhost")
                self.assertIn("auth", c.esmtp_features)
                login(c, "robot@example.org", "pa55")
                # smtplib stuffs the leading dot; the capture un-stuffs it.
                body = "Subject: Ошибка\r\n\r\n.dot\r\nКод: 500\r\n".encode()
                c.sendmail("robot@example.org", ["admin@example.org"], body,
                           mail_options=["BODY=8BITMIME", "SMTPUTF8"])
            self.assertTrue(cap.wait_for(1, timeout=5))
            m = cap.messages[0]
            self.assertEqual(m.mail_from, "robot@example.org")
            self.assertEqual(m.rcpt_tos, ["admin@example.org"])
            self.assertEqual(m.user, "robot@example.org")
            self.assertEqual(m.password, "pa55")
            self.assertEqual(m.data, body)
            self.assertFalse(m.tls)

    def test_wait_for_times_out_and_credentials_are_checked(self):
        with SmtpCapture(credentials=("u", "right")) as cap:
            self.assertFalse(cap.wait_for(1, timeout=0.2))
            with smtplib.SMTP("127.0.0.1", cap.port) as c:
                c.ehlo("localhost")
                with self.assertRaises(smtplib.SMTPAuthenticationError) as e:
                    login(c, "u", "wrong")
                self.assertEqual(e.exception.smtp_code, 535)
            self.assertEqual(cap.messages, [])

    def test_stop_frees_the_port(self):
        cap = SmtpCapture().start()
        port = cap.port
        cap.stop()
        with self.assertRaises(OSError):
            smtplib.SMTP("127.0.0.1", port, timeout=2)


if __name__ == "__main__":
    unittest.main()
